#pragma once
// UTF-8 and the Unicode rules of the service's texts: decoding with the faults that the
// answer checks and the JSON reader name, validation, encoding, the White_Space trim, and
// case mapping.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::text {

struct CodePoint {
  char32_t value;
  std::size_t length; // bytes
};

// Why no character starts at an offset. `prefix` counts the bytes from there that still
// began a well-formed sequence: 0 when the first byte cannot start one, else the bytes
// before the first one that does not fit (or before the end of the text, when `incomplete`).
struct Utf8Fault {
  std::size_t prefix = 0;
  bool incomplete = false;
  // The maximal subpart of the ill-formed sequence: the bytes that are one fault together.
  std::size_t subpart() const { return prefix == 0 ? 1 : prefix; }
  bool operator==(const Utf8Fault &) const = default;
};

// What the first byte of a sequence of two to four bytes asks of the rest: how many
// continuation bytes follow, and where the first of them must lie. The narrower ranges after
// E0, ED, F0 and F4 refuse overlong forms, surrogates and values past U+10FFFF.
struct Utf8Lead {
  std::size_t continuation;
  unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
};

// Nothing when `lead` cannot start a sequence of two or more bytes (ASCII included).
inline std::optional<Utf8Lead> utf8_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF)
    return Utf8Lead{1};
  if (lead >= 0xE0 && lead <= 0xEF)
    return Utf8Lead{2, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                    static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return Utf8Lead{3, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                    static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  return std::nullopt;
}

// The character that starts at `pos` (< bytes.size()), or its fault. Only the shortest
// forms of the Unicode scalar values are UTF-8.
inline std::expected<CodePoint, Utf8Fault> decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80)
    return CodePoint{lead, 1};
  const auto rule = utf8_lead(lead);
  if (!rule)
    return std::unexpected(Utf8Fault{0, false});
  // The payload bits of the lead: 5, 4 or 3 of them.
  char32_t value = lead & (0x3F >> rule->continuation);
  for (std::size_t k = 1; k <= rule->continuation; ++k) {
    if (pos + k >= bytes.size())
      return std::unexpected(Utf8Fault{k, true});
    const unsigned char next = static_cast<unsigned char>(bytes[pos + k]);
    if (next < (k == 1 ? rule->low : 0x80) || next > (k == 1 ? rule->high : 0xBF))
      return std::unexpected(Utf8Fault{k, false});
    value = (value << 6) | (next & 0x3F);
  }
  return CodePoint{value, rule->continuation + 1};
}

// Checks UTF-8 that arrives a byte at a time (a text split over frames): each byte is
// refused as soon as it cannot continue well-formed text.
class Utf8Checker {
public:
  // False when `byte` cannot stand where it comes.
  bool take(unsigned char byte) {
    if (due_ != 0) {
      if (byte < low_ || byte > high_)
        return false;
      --due_;
      low_ = 0x80;
      high_ = 0xBF;
      return true;
    }
    if (byte < 0x80)
      return true;
    const auto rule = utf8_lead(byte);
    if (!rule)
      return false;
    due_ = rule->continuation;
    low_ = rule->low;
    high_ = rule->high;
    return true;
  }
  // Whether the bytes so far end on a character boundary.
  bool at_boundary() const { return due_ == 0; }
  void reset() { *this = Utf8Checker{}; }

private:
  std::size_t due_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
};

// The character that starts at `pos`, or nothing when none does (also at the end).
std::optional<CodePoint> decode_utf8(std::string_view bytes, std::size_t pos);

// The first fault of `bytes` and where its sequence starts, if any.
struct Utf8FaultAt {
  std::size_t index;
  Utf8Fault fault;
};
std::optional<Utf8FaultAt> first_utf8_fault(std::string_view bytes);

// Offset of the first byte that does not belong to a valid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string &out, char32_t code_point);

// The White_Space property of Unicode.
bool is_white_space(char32_t code_point);

// `bytes` without Unicode white space at either end. Stops at the first byte that is not
// valid UTF-8.
std::string_view trim_white_space(std::string_view bytes);

// Letters and digits as Unicode sees them (alphabetic, or a numeric general category).
bool is_letter_or_digit(char32_t code_point);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS"). `utf8` must be
// valid UTF-8; the text is returned unchanged should the mapping fail.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

} // namespace tarvelo::text
