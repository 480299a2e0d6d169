#pragma once
// The process-wide log: lines on standard output, filtered by TARVELO_LOG, coloured
// unless NO_COLOR holds a text. Nothing is written before init_logging.
//
// Spans: code that works inside a named context (the HTTP request monitor) asks first
// whether the span itself is enabled; an enabled span either goes explicitly to `enabled`
// and `emit`, or is made the thread's current span while the context's work runs, so that
// every event written meanwhile carries it. Its name and fields then lead the event's line:
//
//   const log::Field fields[] = {{"method", "GET"}, {"uri", "/health"}};
//   const log::Span request{"request", fields};
//   const bool on = log::span_enabled(log::Level::Debug, my_target, request);
//   const auto spans = on ? std::span(&request, 1) : std::span<const log::Span>{};
//   log::emit(log::Level::Debug, my_target, "started processing request", {}, spans);
//   {
//     const log::SpanScope inside(spans);
//     log::info(log::TARGET_SERVER, "[http] ..."); // written inside the request span
//   }
//
// Text that comes from outside the service goes into a message through `escaped`.

#include "logging/event.hpp"
#include "text/text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelo::log {

inline constexpr std::string_view TARGET_MAIN = "tarvelo_driver";
inline constexpr std::string_view TARGET_SERVER = "tarvelo_driver::server";
inline constexpr std::string_view TARGET_SERIAL = "tarvelo_driver::driver::serial";
inline constexpr std::string_view TARGET_MOCK = "tarvelo_driver::driver::mock";
inline constexpr std::string_view TARGET_WS = "tarvelo_driver::ws_client";

// Reads TARVELO_LOG, NO_COLOR and JOURNAL_STREAM from the real environment and installs
// the log. Called once, before anything is logged and before any other thread runs.
//
// A line is handed to a queue that a writer thread of the log drains, so that no caller
// waits for standard output. When the queue is full (nobody reads the output), INFO and
// more verbose lines are dropped at once and WARN and ERROR lines wait a few seconds for
// room before they are; once the output takes lines again, one WARN line tells how many
// were lost. A normal exit writes what is queued (see flush).
void init_logging();

// Waits, a few seconds at most, until the lines written so far have reached the output.
// For the paths that end the process without the normal exit.
void flush();

// The enabled spans that enclose what this thread runs now, outermost first. Events
// written, and spans asked about, without spans of their own are inside them.
std::span<const Span> current_spans();

// Makes `spans` (enabled spans, outermost first, parents included) this thread's current
// spans until the scope ends. The spans must outlive the scope. A scope is never held
// across a co_await, since other coroutines run on the thread meanwhile: a coroutine whose
// work belongs to a span runs on an executor that enters it around each resumption.
class SpanScope {
public:
  explicit SpanScope(std::span<const Span> spans);
  ~SpanScope();
  SpanScope(const SpanScope &) = delete;
  SpanScope &operator=(const SpanScope &) = delete;

private:
  std::span<const Span> previous_;
};

// Whether an event of this level and target, inside the current spans or inside the
// enabled spans given (outermost first), would be written.
bool enabled(Level level, std::string_view target);
bool enabled(Level level, std::string_view target, std::span<const Span> spans);

// Whether a span opened at this level and target, inside the current spans or inside the
// enabled spans `parents`, is enabled: the filter is asked as for an event that the span
// itself encloses.
bool span_enabled(Level level, std::string_view target, const Span &span);
bool span_enabled(Level level, std::string_view target, const Span &span,
                  std::span<const Span> parents);

// Writes one event (already admitted or not: it is filtered again), inside the current
// spans or inside the enabled spans given. Fields whose names begin with "log." are not
// written. Never fails; a failed write is dropped.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields, std::span<const Span> spans);

// Text from outside the service (anything a peer or the device sent) as an argument of a
// message: line breaks and the other control characters are written as escapes (\n, \r,
// \t, \0, \u{1b}, \u{85}, \u{2028}) and bytes that are not UTF-8 as \xff, so that such
// text can neither start a line of its own in the log nor break the line it stands in.
struct Escaped {
  std::string_view text;
};
inline Escaped escaped(std::string_view text) { return Escaped{text}; }

// Formats the message only when the event is admitted.
template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args &&...args) {
  if (!enabled(level, target))
    return;
  // On the stack for the usual message; the heap only for a long one.
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  emit(level, target, std::string_view(message.data(), message.size()));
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

template <> struct fmt::formatter<tarvelo::log::Escaped> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::log::Escaped &value, fmt::format_context &ctx) const {
    std::string out;
    tarvelo::text::append_escaped(out, value.text);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};
