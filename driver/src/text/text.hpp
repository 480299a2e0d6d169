#pragma once
// Small text helpers shared by the readers, the logs and the error texts. The UTF-8 and
// Unicode rules are in text/unicode.hpp, the time format in text/time.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo::text {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Whether `a` and `b` are equal when ASCII letters are compared without their case; other
// bytes compare as they are.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view text);
// `text` without blanks (space and \t, HTTP's optional white space) at either end.
std::string_view trim_blanks(std::string_view text);

// Appends the escape of one control character or line break: \n, \r, \t, \0, or the code
// point in hexadecimal as \u{1b}.
void append_control_escape(std::string &out, char32_t code_point);

// The most bytes of one outside text that a log line quotes: enough for any identifier,
// path or device answer worth reading, and a peer's megabytes stay out of the log.
inline constexpr std::size_t ESCAPED_TEXT_MAX_BYTES = 256;

// Appends text from outside the service (anything a peer or the device sent) for a log
// line: line breaks and the other control characters as escapes (\n, \r, \t, \0, \u{1b},
// \u{85}, \u{2028}) and bytes that are not UTF-8 as \xff, so that such text can neither
// start a line of its own in the log nor break the line it stands in. Only the first
// `limit` bytes of `text` are quoted, cut before a character that would cross the limit;
// a cut text ends in "…(+N octets)", N being the bytes left out.
void append_escaped(std::string &out, std::string_view text,
                    std::size_t limit = ESCAPED_TEXT_MAX_BYTES);

// Appends `text` between double quotes with the quote, the backslash, line breaks, tabs, NUL
// and the other control characters (U+0000-U+001F, U+007F, U+0080-U+009F) escaped, so that
// any text, valid UTF-8 or not, reads back as one printable line: \" \\ \n \r \t \0 \u{1f}.
void append_debug_quoted(std::string &out, std::string_view text);

} // namespace tarvelo::text
