#pragma once
// The process-wide log: lines on standard output, filtered by TARVELO_LOG, coloured
// unless NO_COLOR holds a text. Nothing is written before init_logging.
//
// Spans: code that works inside a named context (the HTTP request monitor) asks first
// whether the span itself is enabled, and passes only enabled spans to `enabled` and
// `emit`; their names and fields then lead the event's line:
//
//   const log::Field fields[] = {{"method", "GET"}, {"uri", "/health"}};
//   const log::Span request{"request", fields};
//   const bool on = log::span_enabled(log::Level::Debug, my_target, request);
//   const auto spans = on ? std::span(&request, 1) : std::span<const log::Span>{};
//   log::emit(log::Level::Debug, my_target, "started processing request", {}, spans);

#include "logging/event.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

namespace tarvelo::log {

inline constexpr std::string_view TARGET_MAIN = "tarvelo_driver";
inline constexpr std::string_view TARGET_SERVER = "tarvelo_driver::server";
inline constexpr std::string_view TARGET_SERIAL = "tarvelo_driver::driver::serial";
inline constexpr std::string_view TARGET_MOCK = "tarvelo_driver::driver::mock";
inline constexpr std::string_view TARGET_WS = "tarvelo_driver::ws_client";

// Reads TARVELO_LOG and NO_COLOR from the real environment and installs the log.
// Called once, before anything is logged and before any other thread runs.
void init_logging();

// Whether an event of this level and target, inside these enabled spans (outermost
// first), would be written.
bool enabled(Level level, std::string_view target, std::span<const Span> spans = {});

// Whether a span opened at this level and target, inside the enabled spans `parents`,
// is enabled: the filter is asked as for an event that the span itself encloses.
bool span_enabled(Level level, std::string_view target, const Span &span,
                  std::span<const Span> parents = {});

// Writes one event (already admitted or not: it is filtered again). Fields whose names
// begin with "log." are not written. Never fails; a failed write is dropped.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {}, std::span<const Span> spans = {});

// Formats the message only when the event is admitted.
template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args &&...args) {
  if (!enabled(level, target))
    return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
  event(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
  event(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args &&...args) {
  event(Level::Error, target, format, std::forward<Args>(args)...);
}

} // namespace tarvelo::log
