#include "text/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace tarvelo::text {

namespace {

using CaseMapFn = int32_t (*)(const UCaseMap *, char *, int32_t, const char *, int32_t,
                              UErrorCode *);

std::string map_case(std::string_view utf8, CaseMapFn map) {
  UErrorCode status = U_ZERO_ERROR;
  // "" names the root locale: no Turkish or Lithuanian special cases.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> case_map(ucasemap_open("", 0, &status),
                                                                &ucasemap_close);
  if (U_FAILURE(status) || utf8.size() > INT32_MAX / 4)
    return std::string(utf8);
  const auto length = static_cast<int32_t>(utf8.size());
  // Full mapping can grow a character to three (e.g. U+0390), so try a generous buffer
  // first and fall back to the size ICU reports.
  std::string out(utf8.size() * 3 + 4, '\0');
  int32_t written = map(case_map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                        length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), '\0');
    written = map(case_map.get(), out.data(), written, utf8.data(), length, &status);
  }
  if (U_FAILURE(status))
    return std::string(utf8);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

} // namespace

std::optional<CodePoint> decode_utf8(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size())
    return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80)
    return CodePoint{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() - pos < length)
    return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80)
      return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return CodePoint{value, length};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto code_point = decode_utf8(bytes, pos);
    if (!code_point)
      return pos;
    pos += code_point->length;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

std::string_view trim_white_space(std::string_view bytes) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const auto code_point = decode_utf8(bytes, begin);
    if (!code_point || !u_isUWhiteSpace(static_cast<UChar32>(code_point->value)))
      break;
    begin += code_point->length;
  }
  std::size_t end = bytes.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80)
      --lead;
    const auto code_point = decode_utf8(bytes, lead);
    if (!code_point || lead + code_point->length != end ||
        !u_isUWhiteSpace(static_cast<UChar32>(code_point->value)))
      break;
    end = lead;
  }
  return bytes.substr(begin, end - begin);
}

bool is_letter_or_digit(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  if (u_isUAlphabetic(c))
    return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_upper(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToUpper); }

std::string to_lower(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToLower); }

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Leading zeros are allowed, so the length says nothing: check each step instead.
    if (digit > max || value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

} // namespace tarvelo::text
