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

// The character that starts at `pos` (< bytes.size()), or its fault. Overlong forms,
// surrogates and values past U+10FFFF are faults: only the shortest forms of the Unicode
// scalar values are UTF-8.
inline std::expected<CodePoint, Utf8Fault> decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80)
    return CodePoint{lead, 1};
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF; // where the second byte must lie
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0)
      low = 0xA0; // overlong
    if (lead == 0xED)
      high = 0x9F; // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0)
      low = 0x90; // overlong
    if (lead == 0xF4)
      high = 0x8F; // beyond U+10FFFF
  } else {
    return std::unexpected(Utf8Fault{0, false});
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= bytes.size())
      return std::unexpected(Utf8Fault{k, true});
    const unsigned char next = byte(pos + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
      return std::unexpected(Utf8Fault{k, false});
    value = (value << 6) | (next & 0x3F);
  }
  return CodePoint{value, length};
}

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
