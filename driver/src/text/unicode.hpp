#pragma once
// Unicode text rules shared by the .env grammars and the reading of the variables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::text {

bool is_utf8(std::string_view bytes);

struct CodePoint {
  char32_t value;
  std::size_t length; // bytes
};
// The code point that starts at `pos`, or nothing when no valid UTF-8 sequence does.
std::optional<CodePoint> decode_utf8(std::string_view bytes, std::size_t pos);

// Offset of the first byte that does not belong to a valid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// `bytes` without Unicode white space (the White_Space property) at either end.
// Stops at the first byte that is not valid UTF-8.
std::string_view trim_white_space(std::string_view bytes);

// Letters and digits as Unicode sees them (alphabetic, or a numeric general category).
bool is_letter_or_digit(char32_t code_point);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS"). `utf8` must be
// valid UTF-8; the text is returned unchanged should the mapping fail.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

// An optional "+" then one or more ASCII digits, nothing else, no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

} // namespace tarvelo::text
