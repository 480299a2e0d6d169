#pragma once
// How a value that stood where another kind was expected is named in error texts.

#include "json/value.hpp"

#include <string>
#include <string_view>

namespace tarvelo::json {

// The shortest text that reads back to `x`: plain notation for moderate magnitudes, always
// with a fraction or an exponent ("1.0", "0.001", "1e20", "1.5e-7").
std::string format_float(double x);

std::string found_number(const Number &number);  // "integer `5`", "floating point `1.5`"
std::string found_string(std::string_view text); // "string \"a\\\"b\""
std::string found_value(const ParsedValue &value);

} // namespace tarvelo::json
