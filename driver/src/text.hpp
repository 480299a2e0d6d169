#pragma once
// Small text helpers shared by the readers and the error texts.

#include <string>
#include <string_view>

namespace tarvelo::text {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Appends the escape of one control character or line break: \n, \r, \t, \0, or the code
// point in hexadecimal as \u{1b}.
void append_control_escape(std::string &out, char32_t code_point);

// Appends `text` between double quotes with the quote, the backslash, line breaks, tabs, NUL
// and the other control characters (U+0000-U+001F, U+007F, U+0080-U+009F) escaped, so that
// any text, valid UTF-8 or not, reads back as one printable line: \" \\ \n \r \t \0 \u{1f}.
void append_debug_quoted(std::string &out, std::string_view text);

} // namespace tarvelo::text
