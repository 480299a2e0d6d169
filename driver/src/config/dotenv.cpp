#include "config/dotenv.hpp"

#include "text/unicode.hpp"

namespace tarvelo::dotenv {

namespace {

// Both files: the environment cannot hold a NUL byte, so such a line sets nothing.
void set_unless_present(Environment &env, std::string_view key, std::string_view value) {
  if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return;
  if (!utf8_value(env, key))
    env.set(key, value);
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }
bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
// A NUL byte is read as part of a key wherever it stands, so that its line is skipped
// (set_unless_present refuses it) instead of being bad and ending the file.
bool is_key_start(char ch) { return is_ascii_letter(ch) || ch == '_' || ch == '\0'; }
bool is_key_char(char ch) { return is_key_start(ch) || (ch >= '0' && ch <= '9') || ch == '.'; }

// A value being built, held to NEAREST_VALUE_MAX_BYTES: a part that would pass the bound is
// refused before any of it is copied, so a value that doubles line after line costs no more
// than the bound, however many lines ask for it.
class BoundedValue {
public:
  bool add(std::string_view part) {
    if (part.size() > NEAREST_VALUE_MAX_BYTES - text_.size())
      return false;
    text_.append(part);
    return true;
  }
  bool add(char ch) { return add(std::string_view(&ch, 1)); }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

// Reads the nearest .env file's text one assignment at a time. The text has its CR LF line
// ends already turned into LF and is valid UTF-8. "White space" in this grammar means space
// and tab, the blanks that end a value.
//
// Corner cases settled here:
// - "export" followed by blanks is a prefix only when a key follows, so "export =1" sets
//   the variable export.
// - A backslash at the very end of a value (or before a line end outside quotes) is an
//   escape of nothing: the line is bad.
// - "$" not followed by "{" or by a letter or digit is taken literally.
// - The character that ends a "$NAME" reference is read by the grammar like any other, so
//   "\"$A\"" closes its quote as one would expect.
// - Blanks at the end of the last line, with or without a line end, are allowed.
// - A comment after a value runs to the line end whatever it holds (quotes included).
// - Inside "${...}" the name runs up to the first "}"; a line end met first outside double
//   quotes, or the end of the text, leaves the reference open and the line bad.
class NearestParser {
public:
  NearestParser(std::string_view text, Environment &env) : text_(text), env_(env) {}

  void run() {
    while (!at_end()) {
      if (!statement())
        return;
    }
  }

private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool at_line_end() const { return at_end() || peek() == '\n'; }

  void skip_blanks() {
    while (!at_end() && is_blank(peek()))
      ++pos_;
  }

  void skip_line() {
    const auto lf = text_.find('\n', pos_);
    pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
  }

  // One blank line, comment line or assignment; false when the line is bad.
  bool statement() {
    skip_blanks();
    if (at_line_end() || peek() == '#') {
      skip_line();
      return true;
    }
    skip_export_prefix();
    const auto key = read_key();
    if (!key)
      return false;
    skip_blanks();
    if (at_end() || peek() != '=')
      return false;
    ++pos_;
    skip_blanks();
    BoundedValue value;
    if (!read_value(value))
      return false;
    set_unless_present(env_, *key, value.text());
    return true;
  }

  void skip_export_prefix() {
    constexpr std::string_view prefix = "export";
    if (text_.substr(pos_, prefix.size()) != prefix)
      return;
    std::size_t after = pos_ + prefix.size();
    if (after >= text_.size() || !is_blank(text_[after]))
      return;
    while (after < text_.size() && is_blank(text_[after]))
      ++after;
    if (after < text_.size() && is_key_start(text_[after]))
      pos_ = after;
  }

  std::optional<std::string_view> read_key() {
    if (at_end() || !is_key_start(peek()))
      return std::nullopt;
    const std::size_t start = pos_;
    while (!at_end() && is_key_char(peek()))
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The value after "=" and its blanks, up to and including the line end.
  bool read_value(BoundedValue &value) {
    if (!at_end() && peek() == '#') {
      skip_line();
      return true;
    }
    while (!at_end()) {
      const char ch = peek();
      if (ch == '\n') {
        ++pos_;
        return true;
      }
      if (is_blank(ch))
        return finish_after_blank();
      ++pos_;
      bool ok = true;
      switch (ch) {
      case '\'':
        ok = single_quoted(value);
        break;
      case '"':
        ok = double_quoted(value);
        break;
      case '\\':
        ok = escape(value);
        break;
      case '$':
        ok = substitution(value, false);
        break;
      default:
        ok = value.add(ch);
      }
      if (!ok)
        return false;
    }
    return true;
  }

  // A blank ends the value: only blanks and a comment may follow on this line.
  bool finish_after_blank() {
    skip_blanks();
    if (at_line_end() || peek() == '#') {
      skip_line();
      return true;
    }
    return false;
  }

  bool single_quoted(BoundedValue &value) {
    const auto close = text_.find('\'', pos_);
    if (close == std::string_view::npos)
      return false;
    if (!value.add(text_.substr(pos_, close - pos_)))
      return false;
    pos_ = close + 1;
    return true;
  }

  bool double_quoted(BoundedValue &value) {
    while (!at_end()) {
      const char ch = peek();
      ++pos_;
      bool ok = true;
      switch (ch) {
      case '"':
        return true;
      case '\\':
        ok = escape(value);
        break;
      case '$':
        ok = substitution(value, true);
        break;
      default:
        ok = value.add(ch);
      }
      if (!ok)
        return false;
    }
    return false;
  }

  // After a backslash.
  bool escape(BoundedValue &value) {
    if (at_end())
      return false;
    const char ch = peek();
    char given = ch;
    switch (ch) {
    case '\\':
    case '\'':
    case '"':
    case '$':
    case ' ':
      break;
    case 'n':
      given = '\n';
      break;
    default:
      return false;
    }
    ++pos_;
    return value.add(given);
  }

  // After a "$".
  bool substitution(BoundedValue &value, bool in_double_quotes) {
    if (!at_end() && peek() == '{') {
      std::size_t end = pos_ + 1;
      while (end < text_.size() && text_[end] != '}') {
        if (text_[end] == '\n' && !in_double_quotes)
          return false;
        ++end;
      }
      if (end >= text_.size())
        return false;
      if (!value.add(lookup(text_.substr(pos_ + 1, end - pos_ - 1))))
        return false;
      pos_ = end + 1;
      return true;
    }
    const std::size_t start = pos_;
    while (true) {
      const auto code_point = text::decode_utf8(text_, pos_);
      if (!code_point || !text::is_letter_or_digit(code_point->value))
        break;
      pos_ += code_point->length;
    }
    if (pos_ == start)
      return value.add('$');
    return value.add(lookup(text_.substr(start, pos_ - start)));
  }

  std::string lookup(std::string_view name) const {
    return utf8_value(env_, name).value_or(std::string());
  }

  std::string_view text_;
  Environment &env_;
  std::size_t pos_ = 0;
};

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view tail) {
  std::string out(base);
  if (!out.empty() && !out.ends_with('/'))
    out.push_back('/');
  out.append(tail);
  return out;
}

} // namespace

std::optional<std::string> utf8_value(const Environment &env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !text::is_utf8(*value))
    return std::nullopt;
  return value;
}

void apply_nearest_env(std::string_view bytes, Environment &env) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (bytes.starts_with(bom))
    bytes.remove_prefix(bom.size());
  // Bytes that are not UTF-8 end the reading at the line that holds them.
  if (const auto bad = text::first_invalid_utf8(bytes)) {
    const auto lf = bytes.rfind('\n', *bad);
    bytes = bytes.substr(0, lf == std::string_view::npos ? 0 : lf + 1);
  }
  const std::string text = normalise_line_ends(bytes);
  NearestParser(text, env).run();
}

void apply_user_env(std::string_view bytes, Environment &env) {
  if (!text::is_utf8(bytes))
    return;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto lf = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, lf == std::string_view::npos ? lf : lf - start);
    start = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.starts_with('#'))
      continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    const auto key = text::trim_white_space(line.substr(0, eq));
    if (key.empty())
      continue;
    auto value = text::trim_white_space(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    set_unless_present(env, key, value);
  }
}

std::optional<std::filesystem::path> find_nearest_env(const std::filesystem::path &start,
                                                      const EntryProbe &probe) {
  std::filesystem::path folder = start;
  while (true) {
    auto candidate = folder / ".env";
    switch (probe(candidate)) {
    case EntryKind::RegularFile:
      return candidate;
    case EntryKind::LookupFailed:
      return std::nullopt;
    case EntryKind::Absent:
    case EntryKind::Other:
      break;
    }
    auto parent = folder.parent_path();
    if (parent.empty() || parent == folder)
      return std::nullopt;
    folder = std::move(parent);
  }
}

std::string user_env_path(const Environment &env) {
  if (auto xdg = utf8_value(env, "XDG_CONFIG_HOME"))
    return join_path(*xdg, USER_ENV_FILE);
  if (auto home = utf8_value(env, "HOME"))
    return join_path(join_path(*home, ".config"), USER_ENV_FILE);
  return join_path("/etc", USER_ENV_FILE);
}

} // namespace tarvelo::dotenv
