#pragma once
// Number texts of the MCF commands: reading decimal text and writing the two forms the
// device takes.

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

// Decimal floating-point text: optional sign, digits with an optional point, optional
// exponent; or inf, infinity, nan in any letter case. The whole text must match, with
// no blanks. Values beyond the double range read as infinity or zero.
std::optional<double> read_decimal(std::string_view text);

// Exactly two decimals, rounded from the exact binary value, ties to even.
std::string format_two_decimals(double value);

// The fewest significant digits that read back as the same double, written out in
// positional notation (never an exponent), without a fraction when whole.
std::string format_shortest(double value);

} // namespace tarvelo::mcf
