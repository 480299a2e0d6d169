/*
 * Implements the TextReader steps other than scalars: failure texts, token peeking, the steps of
 * arrays and objects, and the whole-value walk. A caller peeks with peek_token and then calls the
 * step for that byte. An array takes open_container and then next_element before each element; an
 * object takes next_key and read_colon before each member. Both end with close_container.
 * skip_value and parse_value share walk_value, which keeps its own stack of open containers in
 * place of recursion. Every failure carries the callers' pushed path and a line and column taken
 * from the cursor.
 */
#include "json/reader.hpp"

#include "json/found.hpp"
#include "json/syntax.hpp"

#include <algorithm>
#include <type_traits>

namespace tarvelo::json {

using namespace syntax;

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
  // The count includes the peeked byte, so the column names that byte; at the end of the text the
  // count stops at the text size.
  return error_at(text, std::min(text_.size(), index_ + 1), true);
}

ReadError TextReader::reading_error(std::string text) const {
  return error_at(text, index_, false);
}

std::string TextReader::path_text() const {
  std::string out;
  for (const auto &segment : path_) {
    // An index segment renders as "[i]", and a key is joined with a dot unless it comes first, so
    // key products, index 1, key price give "products[1].price".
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
  // At the end of the text '\0' reaches the default case, which reports EXPECTED_VALUE at the last
  // byte.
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
  case '[':
    found = "sequence";
    break;
  case '{':
    found = "map";
    break;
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
  // Whitespace is taken for good, so a peek moves offset() even though the byte it shows is left
  // in place.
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
// --- Containers ---------------------------------------------------------------------------

Status TextReader::open_container() {
  // The limit is checked before counting, so with max_depth_ 127 the 127th nested container opens
  // and the 128th fails, naming its bracket.
  if (depth_ >= max_depth_)
    return std::unexpected(syntax_at_peek(RECURSION_LIMIT));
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
  // The first call takes nothing: the element is left for the caller, and only a ']' right after
  // '[' ends the array as empty.
  if (first)
    return true;
  if (*next != ',')
    return std::unexpected(syntax_at_peek(EXPECTED_LIST_COMMA_OR_END));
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
      return std::unexpected(syntax_at_peek(EXPECTED_OBJECT_COMMA_OR_END));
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
  // Reachable only after a comma, because a '}' on the first call already returned false.
  if (*next == '}')
    return std::unexpected(syntax_at_peek(TRAILING_COMMA));
  return std::unexpected(syntax_at_peek(KEY_MUST_BE_A_STRING));
}

Status TextReader::read_colon() {
  const auto next = peek_token();
  if (!next)
    return std::unexpected(syntax_at_peek(EOF_OBJECT));
  if (*next != ':')
    return std::unexpected(syntax_at_peek(EXPECTED_COLON));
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
  // A surplus element is reported at its first byte as trailing characters, unless a ']' follows
  // the comma, which makes it a trailing comma.
  if (*next == ',') {
    ++index_;
    if (peek_token() == ']')
      return std::unexpected(syntax_at_peek(TRAILING_COMMA));
  }
  return std::unexpected(syntax_at_peek(TRAILING_CHARACTERS));
}

// --- Whole values -------------------------------------------------------------------------

Status TextReader::skip_value() { return walk_value<false>(nullptr); }

Read<ParsedValue> TextReader::parse_value() {
  ParsedValue value;
  if (auto read = walk_value<true>(&value); !read)
    return std::unexpected(std::move(read.error()));
  return value;
}

// Kept, a value is built into `out` and its containers count against the depth limit; skipped,
// only an object flag is held per open container, so any nesting costs a bit a level.
template <bool Keep> Status TextReader::walk_value(ParsedValue *out) {
  struct Kept {
    bool object;
    ParsedValue container; // an Array or Members under construction
    std::string key;       // of the member being read, in an object
  };
  using Open = std::conditional_t<Keep, Kept, bool>;
  // The explicit stack that stands in for recursion; its back is the innermost open container.
  std::vector<Open> open;
  auto is_object = [](const Open &top) {
    if constexpr (Keep)
      return top.object;
    else
      return top;
  };
  auto enter = [&]() -> Status {
    if constexpr (Keep)
      return open_container();
    ++index_;
    return {};
  };
  auto leave = [&] {
    if constexpr (Keep)
      close_container();
    else
      ++index_;
  };
  for (;;) {
    const auto next = peek_token();
    if (!next)
      return std::unexpected(syntax_at_peek(EOF_VALUE));
    // A null literal leaves value as constructed; every other kind assigns it below.
    [[maybe_unused]] ParsedValue value;
    switch (*next) {
    case 'n':
    case 't':
    case 'f':
      if (auto read = read_literal(*next); !read)
        return read;
      if constexpr (Keep)
        if (*next != 'n')
          value = ParsedValue(*next == 't');
      break;
    case '"': {
      std::string text;
      ++index_;
      if (auto read = string_body<Keep>(Keep ? &text : nullptr); !read)
        return read;
      if constexpr (Keep)
        value = ParsedValue(std::move(text));
      break;
    }
    case '[':
    case '{': {
      const bool object = *next == '{';
      if (auto entered = enter(); !entered)
        return entered;
      std::string key;
      // While skipping, keys go to the shared scratch_key_ and are overwritten each time; while
      // keeping, the key is moved into the new stack entry.
      auto more = object ? next_key(true, Keep ? key : scratch_key_) : next_element(true);
      if (!more)
        return std::unexpected(std::move(more.error()));
      // A non-empty container is pushed and the loop goes on to read its first value; an empty one
      // closes at once and is itself the value handed on below.
      if (*more) {
        if (object) {
          if (auto colon = read_colon(); !colon)
            return colon;
        }
        if constexpr (Keep)
          open.push_back(
              {object,
               object ? ParsedValue(ParsedValue::Members{}) : ParsedValue(ParsedValue::Array{}),
               std::move(key)});
        else
          open.push_back(object);
        continue;
      }
      leave();
      if constexpr (Keep)
        value = object ? ParsedValue(ParsedValue::Members{}) : ParsedValue(ParsedValue::Array{});
      break;
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        auto number = read_number();
        if (!number)
          return std::unexpected(std::move(number.error()));
        if constexpr (Keep)
          value = std::visit([](auto n) { return ParsedValue(n); }, *number);
        break;
      }
      return std::unexpected(syntax_at_peek(EXPECTED_VALUE));
    }
    // Hand the value to its container; close every container that ends with it.
    for (;;) {
      // An empty stack means the finished value is the outermost one; the cursor stays after it,
      // for the caller's expect_end or next step.
      if (open.empty()) {
        if constexpr (Keep)
          *out = std::move(value);
        return {};
      }
      // auto&& is needed because back() of a vector<bool> returns a proxy by value.
      auto &&top = open.back(); // a proxy when skipping
      const bool object = is_object(top);
      std::string *key = &scratch_key_;
      if constexpr (Keep) {
        if (object) {
          top.container.template get<ParsedValue::Members>()->emplace_back(std::move(top.key),
                                                                           std::move(value));
          // The key was just moved into the member, so the next member's key is read into the same
          // emptied string, which read_string clears first.
          key = &top.key;
        } else {
          top.container.template get<ParsedValue::Array>()->push_back(std::move(value));
        }
      }
      auto more = object ? next_key(false, *key) : next_element(false);
      if (!more)
        return std::unexpected(std::move(more.error()));
      if (*more) {
        if (object) {
          if (auto colon = read_colon(); !colon)
            return colon;
        }
        break;
      }
      leave();
      // The container must be moved out before pop_back destroys the entry that top refers to. It
      // then becomes its parent's value, so "[[1]]" closes both arrays in one pass of this loop.
      if constexpr (Keep)
        value = std::move(top.container);
      open.pop_back();
    }
  }
}

} // namespace tarvelo::json
