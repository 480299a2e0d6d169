/*
 * Decides whether a content-type value names JSON. The value must first be visible ASCII. A Cursor
 * then consumes it from the front of a string_view as type "/" subtype followed by parameters.
 * parse_media_type only checks the shape of the parameters and hands back the type and subtype,
 * which is_json_media_type compares, ignoring case, to application and to json or a "+json"
 * suffix.
 */
#include "server/media_type.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cctype>

namespace tarvelo::server {

namespace {
bool is_token_char(char c) {
  // Letters, digits and these symbols form a token, while '/', ';', '=', '"' and blanks do not, so
  // token() stops at them.
  static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || SPECIALS.find(c) != std::string_view::npos;
}

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and 0x20–0x7e pass; any other control byte or any byte above 0x7e rejects the whole
    // value.
    return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
}

// A small cursor over a media-type text.
struct Cursor {
  std::string_view rest;

  std::string_view token() {
    // This is the length of the leading run of token characters; it is zero when rest starts with
    // a separator, which callers treat as failure.
    const auto end = std::ranges::find_if_not(rest, is_token_char) - rest.begin();
    const auto token = rest.substr(0, end);
    rest.remove_prefix(end);
    return token;
  }
  bool eat(char c) {
    if (rest.empty() || rest.front() != c)
      return false;
    rest.remove_prefix(1);
    return true;
  }
  void skip_blanks() {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
  }
  bool quoted_string() {
    if (!eat('"'))
      return false;
    while (!rest.empty()) {
      const char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"')
        return true;
      if (c == '\\') {
        if (rest.empty())
          return false;
        // A backslash skips the next character, so an escaped quote does not end the string, and a
        // trailing backslash fails.
        rest.remove_prefix(1);
      }
    }
    return false;
  }
};

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ), with the
// type and subtype returned when the text has that shape.
bool parse_media_type(std::string_view text, std::string_view &type, std::string_view &subtype) {
  Cursor cursor{text};
  cursor.skip_blanks();
  type = cursor.token();
  if (type.empty() || !cursor.eat('/'))
    return false;
  subtype = cursor.token();
  if (subtype.empty())
    return false;
  for (;;) {
    cursor.skip_blanks();
    if (cursor.rest.empty())
      return true;
    if (!cursor.eat(';'))
      return false;
    cursor.skip_blanks();
    // A trailing ";" with nothing after it is accepted, as in "application/json;".
    if (cursor.rest.empty())
      return true;
    if (cursor.token().empty() || !cursor.eat('='))
      return false;
    if (!cursor.rest.empty() && cursor.rest.front() == '"') {
      if (!cursor.quoted_string())
        return false;
    } else if (cursor.token().empty()) {
      return false;
    }
  }
}

} // namespace

bool is_json_media_type(std::string_view value) {
  if (!is_visible_ascii(value))
    return false;
  std::string_view type, subtype;
  if (!parse_media_type(value, type, subtype) ||
      !text::equals_ascii_ignoring_case(type, "application"))
    return false;
  if (text::equals_ascii_ignoring_case(subtype, "json"))
    return true;
  constexpr std::string_view suffix = "+json";
  // The strict ">" refuses a bare "+json" subtype (5 characters), while "ld+json" (7 > 5) has its
  // last five characters compared.
  return subtype.size() > suffix.size() &&
         text::equals_ascii_ignoring_case(subtype.substr(subtype.size() - suffix.size()), suffix);
}

} // namespace tarvelo::server
