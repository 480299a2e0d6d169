/*
 * UTF-8 decoding, validation and encoding built on decode_utf8_at, plus Unicode properties and
 * case mapping from ICU. first_utf8_fault is the one scan behind first_invalid_utf8 and is_utf8;
 * trim_white_space combines decode_utf8 with the White_Space test; to_upper and to_lower share
 * map_case and differ only in the ICU function passed to it.
 */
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
  // The size cap keeps size*3+4 within int32_t for ICU's lengths; on either failure the input
  // comes back as a copy.
  if (U_FAILURE(status) || utf8.size() > INT32_MAX / 4)
    return std::string(utf8);
  const auto length = static_cast<int32_t>(utf8.size());
  // Full mapping can grow a character to three (e.g. U+0390), so try a generous buffer
  // first and fall back to the size ICU reports.
  std::string out(utf8.size() * 3 + 4, '\0');
  int32_t written = map(case_map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                        length, &status);
  // On overflow ICU reports the needed length in written, so the buffer is resized to exactly that
  // and the mapping runs once more.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), '\0');
    written = map(case_map.get(), out.data(), written, utf8.data(), length, &status);
  }
  // Any other failure, including one in the second pass, also returns the input unchanged.
  if (U_FAILURE(status))
    return std::string(utf8);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

} // namespace

std::optional<CodePoint> decode_utf8(std::string_view bytes, std::size_t pos) {
  // Unlike decode_utf8_at, an offset at or past the end is accepted and answered with nothing, and
  // the fault's detail is dropped.
  if (pos >= bytes.size())
    return std::nullopt;
  const auto decoded = decode_utf8_at(bytes, pos);
  if (!decoded)
    return std::nullopt;
  return *decoded;
}

std::optional<Utf8FaultAt> first_utf8_fault(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII bytes are stepped over without decoding; the index reported is where the failing
    // sequence starts.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto decoded = decode_utf8_at(bytes, pos);
    if (!decoded)
      return Utf8FaultAt{pos, decoded.error()};
    pos += decoded->length;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  if (const auto fault = first_utf8_fault(bytes))
    return fault->index;
  return std::nullopt;
}

bool is_utf8(std::string_view bytes) { return !first_utf8_fault(bytes).has_value(); }

void append_utf8(std::string &out, char32_t code) {
  // The range picks the length: U+00E9 is below 0x800 and becomes C3 A9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_white_space(char32_t code_point) {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string_view trim_white_space(std::string_view bytes) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const auto code_point = decode_utf8(bytes, begin);
    if (!code_point || !is_white_space(code_point->value))
      break;
    begin += code_point->length;
  }
  std::size_t end = bytes.size();
  while (end > begin) {
    // lead steps back over continuation bytes (10xxxxxx), never below begin, to the byte that
    // should start the last character.
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80)
      --lead;
    const auto code_point = decode_utf8(bytes, lead);
    // The end trim stops when that byte does not decode or its character does not end exactly at
    // end, so a stray continuation byte is kept.
    if (!code_point || lead + code_point->length != end || !is_white_space(code_point->value))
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
  // Beyond alphabetic characters, decimal digits, letter numbers such as Roman numerals and other
  // numbers such as superscripts count.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_upper(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToUpper); }

std::string to_lower(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToLower); }

} // namespace tarvelo::text
