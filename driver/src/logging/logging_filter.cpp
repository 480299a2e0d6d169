/*
 * Parses the comma-separated directive text of the log filter and decides, per event, whether the
 * event is admitted. Filter::parse turns each non-blank piece into a Directive through
 * parse_directive. A later directive with the same target, span and fields replaces an earlier
 * one. The directives are then sorted most specific first, and the most verbose level any of them
 * admits is recorded. Filter::admits rejects on that maximum first, then lets the first matching
 * directive decide, and drops the event when none matches.
 */
#include "logging/logging_filter.hpp"

#include "text/text.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarvelo::log {

namespace {

// The bytes that separate field conditions; the find functions treat this as a set of single
// bytes, so only these ASCII blanks count.
constexpr std::string_view BLANKS = " \t\n\r\f\v";

// Only the first character of a target is constrained: module paths of other components
// hold dots, slashes and letters outside ASCII. The rest runs up to a span part or a level.
bool is_target_start(char c) {
  // The cast keeps bytes above 0x7F within what std::isalnum accepts, and the < 0x80 test keeps
  // locale letters out, so a text starting with a non-ASCII letter gets no target and, lacking a
  // '[', is rejected by parse_directive.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x80 && std::isalnum(byte) != 0) || c == '_' || c == '-' || c == ':';
}

bool is_word_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // ASCII letters, digits and '_' only; dots are allowed by the caller for the rest of a name but
  // never as its first character.
  return byte < 0x80 && (std::isalnum(byte) != 0 || c == '_');
}

// The conditions between the braces of a span part, separated by blanks: `name` or
// `name=value`, a name being a word that may hold dots.
std::optional<std::vector<FieldCondition>> parse_field_conditions(std::string_view text) {
  std::vector<FieldCondition> conditions;
  std::size_t pos = 0;
  while (true) {
    // Skipping blanks first means leading, trailing and repeated blanks yield no empty token; an
    // empty or all-blank text returns an empty list.
    pos = text.find_first_not_of(BLANKS, pos);
    if (pos == std::string_view::npos)
      return conditions;
    auto end = text.find_first_of(BLANKS, pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view token = text.substr(pos, end - pos);
    pos = end;

    const auto equals = token.find('=');
    // With no '=', substr takes the whole token as the name; "a=b=c" splits at the first '=',
    // giving name "a" and value "b=c", and "user.id=7" gives name "user.id" and value "7".
    const std::string_view name = token.substr(0, equals);
    // Any bad name fails the whole directive rather than just this condition: ".x", "a-b" and "=v"
    // all return nullopt.
    if (name.empty() || !is_word_char(name.front()) ||
        !std::all_of(name.begin(), name.end(), [](char c) { return is_word_char(c) || c == '.'; }))
      return std::nullopt;
    FieldCondition condition{std::string(name), std::nullopt};
    if (equals != std::string_view::npos) {
      const std::string_view value = token.substr(equals + 1);
      if (value.empty())
        return std::nullopt;
      condition.value = std::string(value);
    }
    conditions.push_back(std::move(condition));
  }
}

bool span_satisfies(const Span &span, const Directive &directive) {
  // A directive naming a span needs that exact name; one without a span name accepts any span that
  // carries the fields.
  if (directive.span && span.name != *directive.span)
    return false;
  // Every condition must be met by a field of this one span, so fields spread over two nested
  // spans do not combine; with no conditions, all_of is true and only the name counts.
  return std::all_of(
      directive.fields.begin(), directive.fields.end(), [&](const FieldCondition &condition) {
        return std::any_of(span.fields.begin(), span.fields.end(), [&](const Field &field) {
          return field.name == condition.name &&
                 (!condition.value || field.value == *condition.value);
        });
      });
}

// A directive with a target comes before one without, a longer target before a shorter,
// more field conditions before fewer, and a named span before none.
bool more_specific(const Directive &a, const Directive &b) {
  // A missing target ranks -1, below any real target, which always has at least one character;
  // "db::pool" ranks 8 and "db" ranks 2, so "db::pool" is tried first.
  const auto target_rank = [](const Directive &d) {
    return d.target ? static_cast<std::ptrdiff_t>(d.target->size()) : -1;
  };
  if (target_rank(a) != target_rank(b))
    return target_rank(a) > target_rank(b);
  if (a.fields.size() != b.fields.size())
    return a.fields.size() > b.fields.size();
  // Directives equal on all three keys compare false both ways, so stable_sort keeps their parse
  // order.
  return a.span.has_value() && !b.span.has_value();
}

} // namespace

// Turns a level into the LevelFilter number that first admits it: Trace (0) becomes 5, so only
// LevelFilter::Trace admits it.
bool admits(LevelFilter filter, Level level) {
  // Level counts from the most verbose (Trace = 0); LevelFilter from the least (Off = 0).
  const int verbosity = 5 - static_cast<int>(level);
  return verbosity <= static_cast<int>(filter);
}

std::optional<LevelFilter> parse_level_filter(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> words = {{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  // A single digit maps straight onto the enum values; "6" or "05" falls through to the words and
  // fails.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5')
    return static_cast<LevelFilter>(word[0] - '0');
  for (const auto &[text, level] : words)
    if (text::equals_ascii_ignoring_case(word, text))
      return level;
  return std::nullopt;
}

std::optional<Directive> parse_directive(std::string_view text) {
  text = text::trim_ascii_space(text);
  if (text.empty())
    return std::nullopt;
  // A bare level word is a directive for every event: no target, no span and no fields.
  if (auto level = parse_level_filter(text))
    return Directive{.level = *level};

  Directive directive;
  std::size_t pos = 0;
  // The target runs up to the first '[' or '='; min turns npos into the full length, so
  // "net::http" takes all of it, and a text starting with '[' keeps pos at 0 and has no target.
  if (is_target_start(text.front()))
    pos = std::min(text.find_first_of("[="), text.size());
  if (pos > 0) {
    const std::string_view target = text.substr(0, pos);
    // A level word in the target's place stands for no target, as in "info=debug".
    if (!parse_level_filter(target))
      directive.target = std::string(target);
  }

  if (pos < text.size() && text[pos] == '[') {
    // The span name ends at ']' or at the '{' of its conditions; "[]" or "[{id}]" leaves the span
    // unnamed, so any span carrying the fields matches.
    const auto name_end = text.find_first_of("]{", pos + 1);
    if (name_end == std::string_view::npos)
      return std::nullopt;
    if (name_end > pos + 1)
      directive.span = std::string(text.substr(pos + 1, name_end - pos - 1));
    pos = name_end;
    if (text[pos] == '{') {
      // The first '}' ends the conditions, and a ']' must follow it at once: "[s{a}x]" is
      // rejected.
      const auto close = text.find('}', pos + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      auto fields = parse_field_conditions(text.substr(pos + 1, close - pos - 1));
      if (!fields)
        return std::nullopt;
      directive.fields = std::move(*fields);
      pos = close + 1;
    }
    if (pos >= text.size() || text[pos] != ']')
      return std::nullopt;
    ++pos;
  }
  if (pos == 0)
    return std::nullopt; // neither a target nor a span part, e.g. "=info"

  if (pos == text.size())
    return directive; // every level of the target
  if (text[pos] != '=')
    return std::nullopt;
  const std::string_view level_text = text.substr(pos + 1);
  // "db=" ends the same way as "db": the level stays at its default, Trace.
  if (level_text.empty())
    return directive;
  auto level = parse_level_filter(level_text);
  if (!level)
    return std::nullopt;
  directive.level = *level;
  return directive;
}

bool Directive::matches(std::string_view event_target, std::span<const Span> spans) const {
  // A plain prefix test on the target text: "db" matches "db::pool" and also "dbx".
  if (target && !event_target.starts_with(*target))
    return false;
  // Without span or field conditions the enclosing spans are not looked at, so the directive
  // matches even an event outside every span.
  if (!span && fields.empty())
    return true;
  // One enclosing span that satisfies the directive is enough; with conditions and no spans,
  // nothing matches.
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span &enclosing) { return span_satisfies(enclosing, *this); });
}

void Filter::add(Directive directive) {
  // Directives with equal target, span and fields count as one, and the later replaces the earlier
  // in place: "db=info,db=debug" keeps debug.
  auto same = std::find_if(directives_.begin(), directives_.end(), [&](const Directive &d) {
    return d.target == directive.target && d.span == directive.span && d.fields == directive.fields;
  });
  if (same != directives_.end())
    *same = std::move(directive);
  else
    directives_.push_back(std::move(directive));
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    // With no comma left, substr takes the rest, so the last piece goes through the same body
    // before the loop breaks.
    const std::string_view piece = text.substr(0, comma);
    if (!text::trim_ascii_space(piece).empty()) {
      auto directive = parse_directive(piece);
      if (!directive)
        return std::nullopt;
      filter.add(std::move(*directive));
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  // Sorted once after every add, so admits can stop at the first match; the stable sort keeps the
  // written order among equally specific directives.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(), more_specific);
  for (const auto &d : filter.directives_)
    filter.most_verbose_ = std::max(filter.most_verbose_, d.level);
  return filter;
}

Filter Filter::from_setting(const char *value) {
  if (value != nullptr) {
    const std::string_view text(value);
    // An empty setting differs from an absent one: it gives the filter with no directive, which
    // admits nothing.
    if (text.empty())
      return Filter();
    if (text::is_utf8(text))
      if (auto filter = parse(text))
        return std::move(*filter);
  }
  // The default text is a single level word, which parse accepts, so the optional holds a value.
  return *parse(DEFAULT_LOG_FILTER);
}

bool Filter::admits(Level level, std::string_view target, std::span<const Span> spans) const {
  // A quick rejection first: a level that no directive admits needs no matching.
  if (!log::admits(most_verbose_, level))
    return false;
  for (const auto &directive : directives_)
    if (directive.matches(target, spans))
      return log::admits(directive.level, level);
  return false;
}

} // namespace tarvelo::log
