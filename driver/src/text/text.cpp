/*
 * Byte-level text helpers: case-blind ASCII comparison, trimming, and two escapers for display.
 * append_escaped decodes with decode_utf8_at, passes control characters to append_control_escape
 * and stops at a byte limit, while append_debug_quoted works byte by byte and quotes its result.
 */
#include "text/text.hpp"

#include "text/unicode.hpp"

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

namespace {
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
} // namespace

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

namespace {
// Both trims return a view into `text`, never a copy; a text made only of blanks gives an empty
// view.
std::string_view trim_any(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(blanks);
  // last is looked up only once first exists, so last >= first and the length is at least one.
  return text.substr(first, last - first + 1);
}
} // namespace

std::string_view trim_ascii_space(std::string_view text) { return trim_any(text, " \t\n\r\f\v"); }

std::string_view trim_blanks(std::string_view text) { return trim_any(text, " \t"); }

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

void append_escaped(std::string &out, std::string_view text, std::size_t limit) {
  // cut writes the count of bytes left out: with 300 bytes cut at 256, "…(+44 octets)".
  const auto cut = [&](std::size_t at) {
    fmt::format_to(std::back_inserter(out), "…(+{} octets)", text.size() - at);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      // A printable ASCII byte fits while its index is below limit; with limit 0 only the cut note
      // is written.
      if (i + 1 > limit)
        return cut(i);
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const auto decoded = decode_utf8_at(text, i);
    // A character is kept only whole: a three-byte character at offset 255 with limit 256 would
    // end at 258, so the text is cut before it; an undecodable byte counts as one.
    if (i + (decoded ? decoded->length : 1) > limit)
      return cut(i);
    if (!decoded) {
      // Each byte that starts no valid sequence is shown alone as \x.., and decoding resumes at
      // the very next byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
      ++i;
      continue;
    }
    const char32_t code_point = decoded->value;
    // C0 and DEL, C1, and the line and paragraph separators.
    if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0) || code_point == 0x2028 ||
        code_point == 0x2029)
      append_control_escape(out, code_point);
    else
      out.append(text.substr(i, decoded->length));
    i += decoded->length;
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
      // C2 followed by 80..9F is U+0080..U+009F; both bytes are consumed for one escape.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

} // namespace tarvelo::text
