/*
 * Escapes text for one-line display: hex_digit_value reads one digit, append_control_escape writes
 * the escape of one control character, and append_debug_quoted walks a text byte by byte, quoting
 * it and calling append_control_escape for each control character it finds.
 */
#include "text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace tarvelo::text {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void append_control_escape(std::string &out, char32_t code_point) {
  switch (code_point) {
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\0':
    out += "\\0";
    return;
  default:
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
  }
}

void append_debug_quoted(std::string &out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      append_control_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second set of control characters.
      append_control_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Any other byte is copied unchanged, including one that is not valid UTF-8.
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

} // namespace tarvelo::text
