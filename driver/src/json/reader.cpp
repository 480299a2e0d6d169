#include "json/reader.hpp"

#include "json/found.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvelo::json {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string &out, std::uint32_t code) {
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

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX = "unexpected end of hex escape";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";

// Whether a number whose text overflowed or underflowed a double was too large (rather
// than too small): the place of its first significant digit decides.
bool too_large(std::string_view integer_digits, std::string_view fraction_digits,
               std::int64_t exponent) {
  const auto first = integer_digits.find_first_not_of('0');
  if (first != std::string_view::npos)
    return static_cast<std::int64_t>(integer_digits.size() - first) + exponent > 0;
  const auto leading_zeros = fraction_digits.find_first_not_of('0');
  return exponent - static_cast<std::int64_t>(leading_zeros) > 0;
}
} // namespace

double to_double(const Number &number) {
  return std::visit([](auto n) { return static_cast<double>(n); }, number);
}

// --- Failures -----------------------------------------------------------------------------

ReadError TextReader::error_at(std::string_view text, std::size_t count, bool syntax) const {
  const std::string_view read = text_.substr(0, count);
  const auto line_start = read.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? count : count - (line_start + 1);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  std::string message(text);
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return ReadError{std::move(message), path_text(), syntax};
}

ReadError TextReader::syntax_here(std::string_view text) const {
  return error_at(text, index_, true);
}

ReadError TextReader::syntax_at_peek(std::string_view text) const {
  return error_at(text, std::min(text_.size(), index_ + 1), true);
}

ReadError TextReader::reading_error(std::string text) const {
  return error_at(text, index_, false);
}

std::string TextReader::path_text() const {
  std::string out;
  for (const auto &segment : path_) {
    if (segment.index_plus_one != 0) {
      out += '[';
      out += std::to_string(segment.index_plus_one - 1);
      out += ']';
    } else {
      if (!out.empty())
        out += '.';
      out += segment.key;
    }
  }
  return out;
}

ReadError TextReader::invalid_type(std::string_view expected) {
  const char next = peek_token().value_or('\0');
  std::string found;
  switch (next) {
  case 'n':
  case 't':
  case 'f':
    if (auto read = read_literal(next); !read)
      return read.error();
    found = next == 'n' ? "null" : next == 't' ? "boolean `true`" : "boolean `false`";
    break;
  case '"': {
    std::string text;
    if (auto read = read_string(text); !read)
      return read.error();
    found = found_string(text);
    break;
  }
  case '[': found = "sequence"; break;
  case '{': found = "map"; break;
  default:
    if (next == '-' || is_digit(next)) {
      auto number = read_number();
      if (!number)
        return number.error();
      found = found_number(*number);
      break;
    }
    return syntax_at_peek(EXPECTED_VALUE);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return reading_error(std::move(message));
}

// --- Tokens -------------------------------------------------------------------------------

std::optional<char> TextReader::peek_token() {
  while (index_ < text_.size() && is_space(text_[index_]))
    ++index_;
  if (index_ == text_.size())
    return std::nullopt;
  return text_[index_];
}

Status TextReader::expect_end() {
  if (peek_token())
    return std::unexpected(syntax_at_peek(TRAILING_CHARACTERS));
  return {};
}

// --- Literals -----------------------------------------------------------------------------

Status TextReader::ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ == text_.size())
      return std::unexpected(syntax_here(EOF_VALUE));
    if (text_[index_++] != expected)
      return std::unexpected(syntax_here("expected ident"));
  }
  return {};
}

Status TextReader::read_literal(char first) {
  ++index_;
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
    while (index_ < size && is_digit(data[index_])) {
      exponent = exponent * 10 + (data[index_++] - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent this long means infinity or zero; only zero can be read.
        const bool zero_digits = integer_digits.find_first_not_of('0') == std::string_view::npos &&
                                 fraction_digits.find_first_not_of('0') == std::string_view::npos;
        if (!zero_digits && !exponent_negative)
          return std::unexpected(syntax_here(OUT_OF_RANGE));
        while (index_ < size && is_digit(data[index_]))
          ++index_;
        return Number{negative ? -0.0 : 0.0};
      }
    }
    if (exponent_negative)
      exponent = -exponent;
  }

  if (fraction_digits.empty() && !has_exponent) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(integer_digits.data(),
                                           integer_digits.data() + integer_digits.size(), magnitude);
    if (ec == std::errc() && end == integer_digits.data() + integer_digits.size()) {
      if (!negative)
        return Number{magnitude};
      constexpr auto MIN_MAGNITUDE = std::uint64_t{1} << 63;
      if (magnitude == 0)
        return Number{-0.0};
      if (magnitude == MIN_MAGNITUDE)
        return Number{std::numeric_limits<std::int64_t>::min()};
      if (magnitude < MIN_MAGNITUDE)
        return Number{-static_cast<std::int64_t>(magnitude)};
    }
  }

  double value = 0;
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
      ++index_;
      return std::unexpected(syntax_here(CONTROL_CHARACTER));
    }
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
  const auto lead = static_cast<unsigned char>(text_[start]);
  std::size_t continuation = 0;
  unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0)
      low = 0xA0; // overlong
    if (lead == 0xED)
      high = 0x9F; // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0)
      low = 0x90; // overlong
    if (lead == 0xF4)
      high = 0x8F; // beyond U+10FFFF
  } else {
    ++index_;
    return std::unexpected(syntax_here(INVALID_CODE_POINT));
  }
  for (std::size_t k = 1; k <= continuation; ++k) {
    const std::size_t at = start + k;
    if (at == text_.size()) {
      index_ = at;
      return std::unexpected(syntax_here(EOF_STRING));
    }
    const auto byte = static_cast<unsigned char>(text_[at]);
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
      index_ = at + 1;
      return std::unexpected(syntax_here(INVALID_CODE_POINT));
    }
  }
  index_ = start + continuation + 1;
  return text_.substr(start, continuation + 1);
}

Read<std::uint32_t> TextReader::hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(syntax_here(EOF_STRING));
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_++]);
    if (digit < 0)
      return std::unexpected(syntax_here(INVALID_ESCAPE));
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
  case '"': decoded = '"'; break;
  case '\\': decoded = '\\'; break;
  case '/': decoded = '/'; break;
  case 'b': decoded = '\b'; break;
  case 'f': decoded = '\f'; break;
  case 'n': decoded = '\n'; break;
  case 'r': decoded = '\r'; break;
  case 't': decoded = '\t'; break;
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
    if (out)
      append_utf8(*out, *code);
    return {};
  }
  default: return std::unexpected(syntax_here(INVALID_ESCAPE));
  }
  if (out)
    *out += decoded;
  return {};
}

// --- Containers ---------------------------------------------------------------------------

Status TextReader::open_container() {
  if (depth_ >= max_depth_)
    return std::unexpected(syntax_at_peek("recursion limit exceeded"));
  ++depth_;
  ++index_;
  return {};
}

void TextReader::close_container() {
  --depth_;
  ++index_;
}

Read<bool> TextReader::next_element(bool first) {
  const auto next = peek_token();
  if (!next)
    return std::unexpected(syntax_at_peek(EOF_LIST));
  if (*next == ']')
    return false;
  if (first)
    return true;
  if (*next != ',')
    return std::unexpected(syntax_at_peek("expected `,` or `]`"));
  ++index_;
  const auto after = peek_token();
  if (!after)
    return std::unexpected(syntax_at_peek(EOF_VALUE));
  if (*after == ']')
    return std::unexpected(syntax_at_peek(TRAILING_COMMA));
  return true;
}

Read<bool> TextReader::next_key(bool first, std::string &key) {
  auto next = peek_token();
  if (!next)
    return std::unexpected(syntax_at_peek(EOF_OBJECT));
  if (*next == '}')
    return false;
  if (!first) {
    if (*next != ',')
      return std::unexpected(syntax_at_peek("expected `,` or `}`"));
    ++index_;
    next = peek_token();
    if (!next)
      return std::unexpected(syntax_at_peek(EOF_VALUE));
  }
  if (*next == '"') {
    if (auto read = read_string(key); !read)
      return std::unexpected(std::move(read.error()));
    return true;
  }
  if (*next == '}')
    return std::unexpected(syntax_at_peek(TRAILING_COMMA));
  return std::unexpected(syntax_at_peek("key must be a string"));
}

Status TextReader::read_colon() {
  const auto next = peek_token();
  if (!next)
    return std::unexpected(syntax_at_peek(EOF_OBJECT));
  if (*next != ':')
    return std::unexpected(syntax_at_peek("expected `:`"));
  ++index_;
  return {};
}

Status TextReader::close_fixed_array() {
  const auto next = peek_token();
  if (!next)
    return std::unexpected(syntax_at_peek(EOF_LIST));
  if (*next == ']') {
    close_container();
    return {};
  }
  if (*next == ',') {
    ++index_;
    if (peek_token() == ']')
      return std::unexpected(syntax_at_peek(TRAILING_COMMA));
  }
  return std::unexpected(syntax_at_peek(TRAILING_CHARACTERS));
}

// --- Whole values -------------------------------------------------------------------------

Status TextReader::skip_value() {
  // One entry per open container: true for an object.
  std::vector<bool> open;
  for (;;) {
    const auto next = peek_token();
    if (!next)
      return std::unexpected(syntax_at_peek(EOF_VALUE));
    switch (*next) {
    case 'n':
    case 't':
    case 'f':
      if (auto read = read_literal(*next); !read)
        return read;
      break;
    case '"':
      ++index_;
      if (auto read = string_body<false>(nullptr); !read)
        return read;
      break;
    case '[': {
      ++index_;
      auto more = next_element(true);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        open.push_back(false);
        continue;
      }
      ++index_;
      break;
    }
    case '{': {
      ++index_;
      auto more = next_key(true, scratch_key_);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        if (auto colon = read_colon(); !colon)
          return colon;
        open.push_back(true);
        continue;
      }
      ++index_;
      break;
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        if (auto read = read_number(); !read)
          return std::unexpected(std::move(read.error()));
        break;
      }
      return std::unexpected(syntax_at_peek(EXPECTED_VALUE));
    }
    // A value has ended: close every container that ends with it.
    for (;;) {
      if (open.empty())
        return {};
      auto more = open.back() ? next_key(false, scratch_key_) : next_element(false);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        if (open.back()) {
          if (auto colon = read_colon(); !colon)
            return colon;
        }
        break;
      }
      ++index_;
      open.pop_back();
    }
  }
}

Read<ParsedValue> TextReader::parse_value() {
  struct Open {
    ParsedValue container; // an Array or Members under construction
    std::string key;       // of the member being read, in an object
  };
  std::vector<Open> open;
  for (;;) {
    const auto next = peek_token();
    if (!next)
      return std::unexpected(syntax_at_peek(EOF_VALUE));
    ParsedValue value;
    switch (*next) {
    case 'n':
    case 't':
    case 'f':
      if (auto read = read_literal(*next); !read)
        return std::unexpected(std::move(read.error()));
      if (*next != 'n')
        value = ParsedValue(*next == 't');
      break;
    case '"': {
      std::string text;
      if (auto read = read_string(text); !read)
        return std::unexpected(std::move(read.error()));
      value = ParsedValue(std::move(text));
      break;
    }
    case '[': {
      if (auto opened = open_container(); !opened)
        return std::unexpected(std::move(opened.error()));
      auto more = next_element(true);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        open.push_back({ParsedValue::Array{}, {}});
        continue;
      }
      close_container();
      value = ParsedValue::Array{};
      break;
    }
    case '{': {
      if (auto opened = open_container(); !opened)
        return std::unexpected(std::move(opened.error()));
      std::string key;
      auto more = next_key(true, key);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        if (auto colon = read_colon(); !colon)
          return std::unexpected(std::move(colon.error()));
        open.push_back({ParsedValue::Members{}, std::move(key)});
        continue;
      }
      close_container();
      value = ParsedValue::Members{};
      break;
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        auto number = read_number();
        if (!number)
          return std::unexpected(std::move(number.error()));
        value = std::visit([](auto n) { return ParsedValue(n); }, *number);
        break;
      }
      return std::unexpected(syntax_at_peek(EXPECTED_VALUE));
    }
    // Hand the value to its container; close every container that ends with it.
    for (;;) {
      if (open.empty())
        return value;
      Open &top = open.back();
      Read<bool> more;
      if (auto *array = top.container.get<ParsedValue::Array>()) {
        array->push_back(std::move(value));
        more = next_element(false);
      } else {
        auto &members = *top.container.get<ParsedValue::Members>();
        members.emplace_back(std::move(top.key), std::move(value));
        more = next_key(false, top.key);
      }
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        if (top.container.is<ParsedValue::Members>()) {
          if (auto colon = read_colon(); !colon)
            return std::unexpected(std::move(colon.error()));
        }
        break;
      }
      close_container();
      value = std::move(top.container);
      open.pop_back();
    }
  }
}

} // namespace tarvelo::json
