#pragma once
// The text of one log line. Pure: the time and the colour switch are given.

#include "logging/event.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvelo::log {

// Nullopt when the clock could not be read.
using EventTime = std::optional<std::chrono::sys_time<std::chrono::microseconds>>;

// "2026-12-14T18:30:11.123456Z", or "<unknown time>".
void format_time(std::string &out, EventTime time);

// Appends the whole line of one event, line feed included. `spans` are the enabled
// spans around the event, outermost first.
void format_line(std::string &out, EventTime time, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields,
                 std::span<const Span> spans, bool colour);

} // namespace tarvelo::log
