// The scalars of the text reader: literals, numbers and strings.

#include "json/reader.hpp"

#include "text/text.hpp"
#include "text/unicode.hpp"
#include "json/syntax.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tarvelo::json {

using namespace syntax;

namespace {

// Whether a number whose text overflowed or underflowed a double was too large (rather
// than too small): the place of its first significant digit decides.
bool too_large(std::string_view integer_digits, std::string_view fraction_digits,
               std::int64_t exponent) {
  // The first significant digit stands at or above the units place exactly when the digits up to
  // it plus the exponent exceed zero: "12e400" gives 2 + 400 > 0 and is too large, while
  // "0.001e-400" finds two fraction zeros and -400 - 2 <= 0, so it is too small. A double
  // overflows only far above 1 and underflows only far below it, so that place decides.
  const auto first = integer_digits.find_first_not_of('0');
  if (first != std::string_view::npos)
    return static_cast<std::int64_t>(integer_digits.size() - first) + exponent > 0;
  const auto leading_zeros = fraction_digits.find_first_not_of('0');
  return exponent - static_cast<std::int64_t>(leading_zeros) > 0;
}
} // namespace

// --- Literals -----------------------------------------------------------------------------

Status TextReader::ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ == text_.size())
      return std::unexpected(syntax_here(EOF_VALUE));
    // The byte is taken before it is compared, so a failure's column names the byte that differs;
    // "nul" at the end of the text gives EOF_VALUE instead.
    if (text_[index_++] != expected)
      return std::unexpected(syntax_here(EXPECTED_IDENT));
  }
  return {};
}

Status TextReader::read_literal(char first) {
  ++index_;
  // The caller has peeked first; this takes it and checks the rest of its word, "ull" after n,
  // "rue" after t and "alse" otherwise.
  return ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

// --- Numbers ------------------------------------------------------------------------------

Read<Number> TextReader::read_number() {
  const char *data = text_.data();
  const std::size_t size = text_.size();
  const std::size_t start = index_;
  const bool negative = data[index_] == '-';
  if (negative)
    ++index_;
  if (index_ == size)
    return std::unexpected(syntax_here(EOF_VALUE));
  const std::size_t integer_start = index_;
  const char lead = data[index_++];
  // A lone '0' may not be followed by more digits, so "01" fails at the '1'; a '-' not followed by
  // a digit fails at the byte after it.
  if (lead == '0') {
    // Only one leading zero.
    if (index_ < size && is_digit(data[index_]))
      return std::unexpected(syntax_at_peek(INVALID_NUMBER));
  } else if (is_digit(lead)) {
    while (index_ < size && is_digit(data[index_]))
      ++index_;
  } else {
    return std::unexpected(syntax_here(INVALID_NUMBER));
  }
  const std::string_view integer_digits(data + integer_start, index_ - integer_start);

  std::string_view fraction_digits;
  if (index_ < size && data[index_] == '.') {
    const std::size_t fraction_start = ++index_;
    while (index_ < size && is_digit(data[index_]))
      ++index_;
    // A point needs at least one digit after it: "1." at the end of the text is EOF_VALUE, and
    // "1.x" is INVALID_NUMBER at the 'x'.
    if (index_ == fraction_start)
      return std::unexpected(syntax_at_peek(index_ == size ? EOF_VALUE : INVALID_NUMBER));
    fraction_digits = std::string_view(data + fraction_start, index_ - fraction_start);
  }

  bool has_exponent = false;
  std::int64_t exponent = 0;
  if (index_ < size && (data[index_] == 'e' || data[index_] == 'E')) {
    has_exponent = true;
    ++index_;
    bool exponent_negative = false;
    if (index_ < size && (data[index_] == '+' || data[index_] == '-'))
      exponent_negative = data[index_++] == '-';
    if (index_ == size)
      return std::unexpected(syntax_here(EOF_VALUE));
    if (!is_digit(data[index_++]))
      return std::unexpected(syntax_here(INVALID_NUMBER));
    exponent = data[index_ - 1] - '0';
    // The check after each digit keeps exponent at or below the int32 maximum before the next
    // multiplication, so the int64 cannot overflow.
    while (index_ < size && is_digit(data[index_])) {
      exponent = exponent * 10 + (data[index_++] - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent this long means infinity or zero; only zero can be read.
        const bool zero_digits = integer_digits.find_first_not_of('0') == std::string_view::npos &&
                                 fraction_digits.find_first_not_of('0') == std::string_view::npos;
        if (!zero_digits && !exponent_negative)
          return std::unexpected(syntax_here(OUT_OF_RANGE));
        // The remaining exponent digits are taken so the cursor ends after the number;
        // "0e99999999999" and "1e-99999999999" both read as 0.0, and "-1e-99999999999" reads as
        // -0.0.
        while (index_ < size && is_digit(data[index_]))
          ++index_;
        return Number{negative ? -0.0 : 0.0};
      }
    }
    if (exponent_negative)
      exponent = -exponent;
  }

  // Plain integers stay exact. One that fits in 64 unsigned bits is returned as such, and a
  // negative one becomes int64 when its magnitude is at most 2^63. So "-9223372036854775808" is
  // the int64 minimum, while "18446744073709551616" or "-9223372036854775809" falls through to a
  // double.
  if (fraction_digits.empty() && !has_exponent) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(
        integer_digits.data(), integer_digits.data() + integer_digits.size(), magnitude);
    if (ec == std::errc() && end == integer_digits.data() + integer_digits.size()) {
      if (!negative)
        return Number{magnitude};
      constexpr auto MIN_MAGNITUDE = std::uint64_t{1} << 63;
      // "-0" is the integer 0, which has no sign; only a fraction or an exponent makes a
      // negative zero.
      if (magnitude == 0)
        return Number{std::uint64_t{0}};
      if (magnitude == MIN_MAGNITUDE)
        return Number{std::numeric_limits<std::int64_t>::min()};
      if (magnitude < MIN_MAGNITUDE)
        return Number{-static_cast<std::int64_t>(magnitude)};
    }
  }

  double value = 0;
  // The whole number is read from its start, sign included; either result_out_of_range or an
  // infinite value sends it to too_large, which chooses between the out-of-range failure and a
  // zero with the number's sign.
  const auto [end, ec] = std::from_chars(data + start, data + index_, value);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(value))) {
    if (too_large(integer_digits, fraction_digits, exponent))
      return std::unexpected(syntax_here(OUT_OF_RANGE));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != data + index_) {
    return std::unexpected(syntax_here(INVALID_NUMBER)); // not reached: the text was checked
  }
  return Number{value};
}

// --- Strings ------------------------------------------------------------------------------

Status TextReader::read_string(std::string &out) {
  ++index_;
  out.clear();
  return string_body<true>(&out);
}

template <bool Keep> Status TextReader::string_body(std::string *out) {
  const char *data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t run_start = index_;
    // Plain printable ASCII is scanned in runs and, when kept, appended in one go; a quote, a
    // backslash, a control byte or any byte from 0x80 ends the run and is handled below.
    while (index_ < size) {
      const auto c = static_cast<unsigned char>(data[index_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
        break;
      ++index_;
    }
    if constexpr (Keep)
      out->append(data + run_start, index_ - run_start);
    if (index_ == size)
      return std::unexpected(syntax_here(EOF_STRING));
    const auto c = static_cast<unsigned char>(data[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (auto escaped = escape(Keep ? out : nullptr); !escaped)
        return escaped;
      continue;
    }
    if (c < 0x20) {
      // The control byte is taken before the failure so that the column names it.
      ++index_;
      return std::unexpected(syntax_here(CONTROL_CHARACTER));
    }
    // A byte from 0x80 starts a multi-byte UTF-8 character, which is checked as a whole and, when
    // kept, copied unchanged.
    auto sequence = utf8_sequence();
    if (!sequence)
      return std::unexpected(std::move(sequence.error()));
    if constexpr (Keep)
      out->append(*sequence);
  }
}

// One UTF-8 encoded character of two to four bytes at the cursor; the failure names the
// first byte that cannot belong to it.
Read<std::string_view> TextReader::utf8_sequence() {
  const std::size_t start = index_;
  const auto decoded = text::decode_utf8_at(text_, start);
  if (!decoded) {
    // Placed after the byte that gave the sequence away, or at the end of the text.
    const text::Utf8Fault fault = decoded.error();
    index_ = start + fault.prefix + (fault.incomplete ? 0 : 1);
    return std::unexpected(syntax_here(fault.incomplete ? EOF_STRING : INVALID_CODE_POINT));
  }
  // On success the cursor moves past the whole character, and the result views those bytes in
  // text_.
  index_ = start + decoded->length;
  return text_.substr(start, decoded->length);
}

Read<std::uint32_t> TextReader::hex4() {
  // With fewer than four bytes left, the cursor jumps to the end and the failure is EOF_STRING,
  // even if the bytes present are hex digits.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(syntax_here(EOF_STRING));
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hex_digit_value(text_[index_++]);
    if (digit < 0)
      return std::unexpected(syntax_here(INVALID_ESCAPE));
    // Each digit shifts in below the earlier ones, so "00e9" gives 0xE9.
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// After a backslash. `out` is null when the string is being skipped.
Status TextReader::escape(std::string *out) {
  if (index_ == text_.size())
    return std::unexpected(syntax_here(EOF_STRING));
  char decoded;
  switch (text_[index_++]) {
  case '"':
    decoded = '"';
    break;
  case '\\':
    decoded = '\\';
    break;
  case '/':
    decoded = '/';
    break;
  case 'b':
    decoded = '\b';
    break;
  case 'f':
    decoded = '\f';
    break;
  case 'n':
    decoded = '\n';
    break;
  case 'r':
    decoded = '\r';
    break;
  case 't':
    decoded = '\t';
    break;
  case 'u': {
    auto code = hex4();
    if (!code)
      return std::unexpected(std::move(code.error()));
    if (*code >= 0xDC00 && *code <= 0xDFFF)
      return std::unexpected(syntax_here(LONE_SURROGATE));
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      // A leading surrogate must be followed at once by the escape of a trailing one.
      for (const char expected : {'\\', 'u'}) {
        if (index_ == text_.size())
          return std::unexpected(syntax_here(EOF_STRING));
        if (text_[index_++] != expected)
          return std::unexpected(syntax_here(END_OF_HEX));
      }
      auto trailing = hex4();
      if (!trailing)
        return std::unexpected(std::move(trailing.error()));
      if (*trailing < 0xDC00 || *trailing > 0xDFFF)
        return std::unexpected(syntax_here(LONE_SURROGATE));
      *code = 0x10000 + ((*code - 0xD800) << 10) + (*trailing - 0xDC00);
    }
    // The code point is UTF-8 encoded into out, only when the string is kept.
    if (out)
      text::append_utf8(*out, *code);
    return {};
  }
  default:
    return std::unexpected(syntax_here(INVALID_ESCAPE));
  }
  if (out)
    *out += decoded;
  return {};
}

// Both forms are used by the skipping and the reading of values.
template Status TextReader::string_body<true>(std::string *);
// reader.cpp sees only the declaration of string_body, so without these instantiations its
// walk_value would have no definitions to link against.
template Status TextReader::string_body<false>(std::string *);

} // namespace tarvelo::json
