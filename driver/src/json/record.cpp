/*
 * Reads the string and f64 fields of records in two forms. read_text_field works on a TextReader
 * at the field's first byte and reports through its positioned errors. read_value_field takes a
 * value already parsed into a tree and reports plain text, using the same "invalid type: X,
 * expected Y" wording through found_value. Each optional overload maps null to an empty optional
 * and otherwise defers to the plain overload, setting out only when that succeeds.
 */
#include "json/record.hpp"

namespace tarvelo::json {

namespace {
constexpr std::string_view STRING = "a string";
// The 64-bit float named as its type.
constexpr std::string_view FLOAT = "f64";

// The same test the reader uses to send a byte to read_number, so any other byte becomes an
// invalid-type failure.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }
} // namespace

Status read_text_field(TextReader &reader, std::string &out) {
  const auto next = reader.peek_token();
  if (!next)
    return std::unexpected(reader.syntax_at_peek(syntax::EOF_VALUE));
  if (*next != '"')
    return std::unexpected(reader.invalid_type(STRING));
  return reader.read_string(out);
}

Status read_text_field(TextReader &reader, std::optional<std::string> &out) {
  // At the end of the text the peek is empty rather than 'n', so the plain reader reports the end;
  // a misspelt literal such as "nul" fails in read_literal.
  if (reader.peek_token() == 'n') {
    out.reset();
    return reader.read_literal('n');
  }
  std::string text;
  auto read = read_text_field(reader, text);
  if (read)
    out = std::move(text);
  return read;
}

Status read_text_field(TextReader &reader, double &out) {
  const auto next = reader.peek_token();
  if (!next)
    return std::unexpected(reader.syntax_at_peek(syntax::EOF_VALUE));
  if (!starts_number(*next))
    return std::unexpected(reader.invalid_type(FLOAT));
  auto number = reader.read_number();
  if (!number)
    return std::unexpected(std::move(number.error()));
  out = to_double(*number);
  return {};
}

Status read_text_field(TextReader &reader, std::optional<double> &out) {
  if (reader.peek_token() == 'n') {
    out.reset();
    return reader.read_literal('n');
  }
  double number = 0;
  auto read = read_text_field(reader, number);
  if (read)
    out = number;
  return read;
}

std::string invalid_type_text(const ParsedValue &found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += found_value(found);
  text += ", expected ";
  text += expected;
  return text;
}

ValueStatus read_value_field(ParsedValue &&value, std::string &out) {
  if (auto *text = value.get<std::string>()) {
    out = std::move(*text);
    return {};
  }
  return std::unexpected(invalid_type_text(value, STRING));
}

ValueStatus read_value_field(ParsedValue &&value, std::optional<std::string> &out) {
  if (value.is<std::nullptr_t>()) {
    out.reset();
    return {};
  }
  std::string text;
  auto read = read_value_field(std::move(value), text);
  if (read)
    out = std::move(text);
  return read;
}

ValueStatus read_value_field(ParsedValue &&value, double &out) {
  // Any of the three number kinds is accepted; integers above 2^53 can lose precision in the
  // conversion to double.
  if (auto *u = value.get<std::uint64_t>())
    out = static_cast<double>(*u);
  else if (auto *i = value.get<std::int64_t>())
    out = static_cast<double>(*i);
  else if (auto *x = value.get<double>())
    out = *x;
  else
    return std::unexpected(invalid_type_text(value, FLOAT));
  return {};
}

ValueStatus read_value_field(ParsedValue &&value, std::optional<double> &out) {
  if (value.is<std::nullptr_t>()) {
    out.reset();
    return {};
  }
  double number = 0;
  auto read = read_value_field(std::move(value), number);
  if (read)
    out = number;
  return read;
}

} // namespace tarvelo::json
