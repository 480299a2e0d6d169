#pragma once
// The parts of one log event that the filter and the line format look at: its level, its
// fields and the spans around it.

#include <span>
#include <string_view>

namespace tarvelo::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A further name=value field of an event, or a field of a span.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A named context around work (outermost first when several enclose an event).
struct Span {
  std::string_view name;
  std::span<const Field> fields;
};

} // namespace tarvelo::log
