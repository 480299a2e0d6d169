/*
 * Names a value that stood where another kind was expected, for "invalid type" error texts: a kind
 * word, plus the value in backticks for scalars. found_value visits the parsed variant with
 * FoundText, which sends numbers to found_number and strings to found_string, the same helpers the
 * text reader calls for values it never parsed into a tree. Floats go through format_float, so a
 * float always shows a fraction or an exponent and never reads like an integer.
 */
#include "json/found.hpp"

#include "text/text.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tarvelo::json {

namespace {

struct FoundText {
  std::string operator()(std::nullptr_t) const { return "null"; }
  std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
  std::string operator()(std::int64_t n) const { return found_number(Number{n}); }
  std::string operator()(std::uint64_t n) const { return found_number(Number{n}); }
  std::string operator()(double x) const { return found_number(Number{x}); }
  std::string operator()(const std::string &s) const { return found_string(s); }
  std::string operator()(const ParsedValue::Array &) const { return "sequence"; }
  std::string operator()(const ParsedValue::Members &) const { return "map"; }
};
} // namespace

std::string format_float(double x) {
  if (std::isnan(x))
    return "NaN";
  std::string out;
  if (std::signbit(x)) {
    out += '-';
    x = -x;
  }
  if (std::isinf(x))
    return out + "inf";
  if (x == 0)
    return out + "0.0";

  // The shortest round-trip digits d1.d2d3... and their power of ten.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to x in the form
  // d.ddde±XX; for 1.5 that is "1.5e+00", so digits becomes "15" and power 0.
  const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_at = sci.find('e');
  std::string digits(1, sci[0]);
  if (e_at > 1)
    digits.append(sci.substr(2, e_at - 2));
  int power = 0;
  const auto exponent = sci.substr(e_at + 1);
  std::from_chars(exponent.data() + (exponent[0] == '+' ? 1 : 0), exponent.data() + exponent.size(),
                  power);

  // value = digits × 10^k, and 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  const int kk = power + 1;
  const int k = kk - length;
  // Whole numbers of up to 16 digits: 100 gives digits "1", kk 3 and k 2, and is written "100.0";
  // 1.5 has kk 1 and k -1 and takes the next branch as "1.5".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else takes exponent form, with the exponent kk-1 that to_chars gave; 1e20 has kk
    // 21 and becomes "1e20".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string found_number(const Number &number) {
  if (const auto *u = std::get_if<std::uint64_t>(&number))
    return "integer `" + std::to_string(*u) + "`";
  if (const auto *i = std::get_if<std::int64_t>(&number))
    return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + format_float(std::get<double>(number)) + "`";
}

std::string found_string(std::string_view text) {
  std::string out = "string ";
  text::append_debug_quoted(out, text);
  return out;
}

std::string found_value(const ParsedValue &value) {
  return std::visit(FoundText{}, value.variant());
}

} // namespace tarvelo::json
