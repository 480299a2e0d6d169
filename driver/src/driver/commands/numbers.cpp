#include "driver/commands/numbers.hpp"

#include "text/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tarvelo::mcf {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal order of magnitude of a well-formed decimal text (no sign, no special
// word): positive when the value is at least 1, zero or negative below. Only its sign
// matters, to tell an overflow from an underflow.
long long decimal_magnitude(std::string_view text) {
  long long magnitude = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  long long zeros_after_point = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      if (seen_nonzero || c != '0') {
        seen_nonzero = true;
        ++magnitude;
      }
    } else if (!seen_nonzero) {
      if (c == '0')
        ++zeros_after_point;
      else
        seen_nonzero = true;
    }
  }
  if (magnitude == 0)
    magnitude = -zeros_after_point;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
    for (; i < text.size(); ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    if (negative)
      exponent = -exponent;
  }
  return magnitude + exponent;
}

// digits ['.' digits] or '.' digits, then [e [sign] digits]; at least one mantissa digit.
bool is_decimal_body(std::string_view text) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i]))
    ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i]))
      ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i]))
      ++i, ++exponent_digits;
    if (exponent_digits == 0)
      return false;
  }
  return i == text.size();
}

std::optional<std::string> special_text(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  return std::nullopt;
}

} // namespace

std::optional<double> read_decimal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (text::equals_ascii_ignoring_case(body, "inf") ||
      text::equals_ascii_ignoring_case(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (text::equals_ascii_ignoring_case(body, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  if (!is_decimal_body(body))
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range)
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  else if (ec != std::errc() || end != body.data() + body.size())
    return std::nullopt;
  return sign * value;
}

std::string format_two_decimals(double value) {
  if (auto special = special_text(value))
    return *special;
  // 309 integer digits at most, a sign, a point and two decimals.
  std::array<char, 320> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, 2);
  return std::string(buffer.data(), result.ptr);
}

std::string format_shortest(double value) {
  if (auto special = special_text(value))
    return *special;
  // The shortest digits come from the scientific form; they are then placed by hand, so
  // that large values end in zeros rather than in the digits of their exact binary value.
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.')
      digits += c;
  int exponent = 0;
  std::string_view exponent_text = sci.substr(e_pos + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+')
    exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The value is digits[0].digits[1..] × 10^exponent.
  const long point = static_cast<long>(exponent) + 1; // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

} // namespace tarvelo::mcf
