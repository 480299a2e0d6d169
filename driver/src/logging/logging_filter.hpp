#pragma once
// The log filter: the directive grammar of TARVELO_LOG and the matching of events
// against it. Pure: it reads no environment and writes nothing.

#include "logging/event.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::log {

// The most verbose level a directive admits; the numbers are the digits of the grammar.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view DEFAULT_LOG_FILTER = "info";

// Whether `filter` admits events of `level`.
bool admits(LevelFilter filter, Level level);

// "trace" ... "off" in any letter case, or "0" ... "5".
std::optional<LevelFilter> parse_level_filter(std::string_view word);

// A condition on a field of a span: the field exists, and holds `value` when given.
struct FieldCondition {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const FieldCondition &) const = default;
};

struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::vector<FieldCondition> fields;
  LevelFilter level = LevelFilter::Trace;

  // Whether target, span and fields hold for an event of `target` inside `spans`.
  bool matches(std::string_view target, std::span<const Span> spans) const;
};

// One directive, blanks around it ignored; nullopt when it is not valid.
std::optional<Directive> parse_directive(std::string_view text);

class Filter {
public:
  // A filter with no directive: it admits nothing.
  Filter() = default;

  // The directives of `text`, split at ","; empty pieces are skipped. Nullopt when any
  // piece is not a valid directive.
  static std::optional<Filter> parse(std::string_view text);

  // The filter for the value of the filter variable: absent (null), not UTF-8 or
  // holding an invalid directive gives DEFAULT_LOG_FILTER; the empty text admits nothing.
  static Filter from_setting(const char *value);

  // The first directive (most specific first) that matches the event decides.
  bool admits(Level level, std::string_view target, std::span<const Span> spans = {}) const;

  // The most verbose level admitted anywhere; lets callers reject most events at once.
  LevelFilter most_verbose() const { return most_verbose_; }

  // Most specific first.
  const std::vector<Directive> &directives() const { return directives_; }

private:
  void add(Directive directive);

  std::vector<Directive> directives_;
  LevelFilter most_verbose_ = LevelFilter::Off;
};

} // namespace tarvelo::log
