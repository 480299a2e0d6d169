#include "logging/logging.hpp"

#include "hooks/time_seams.hpp"
#include "logging/logging_format.hpp"
#include "logging/logging_install.hpp"
#include "logging/logging_output.hpp"
#include "text/unicode.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarvelo::log {

namespace {

struct Installed {
  Filter filter;
  bool colour = false;
  // Lines start with the journal's priority prefix.
  bool journal = false;
  // Takes whole lines in the order they come, so that lines from different threads never
  // mix. Replaced only by tests, while no other thread logs.
  std::atomic<Output *> output{nullptr};
};

// Never destroyed: pool threads may still log while the process exits.
Installed &installed() {
  static Installed *log = new Installed;
  return *log;
}

std::atomic<bool> active{false};

// The spans of the work this thread runs now; see SpanScope.
thread_local std::span<const Span> current;

EventTime now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0)
    return std::nullopt;
  using namespace std::chrono;
  return sys_time<microseconds>(seconds(ts.tv_sec) + microseconds(ts.tv_nsec / 1000));
}

// How long a flush waits for an output that does not take its lines.
constexpr std::chrono::milliseconds FLUSH_LIMIT{3000};

// A thread's line buffer grows with its longest line; one far longer than usual is not
// kept for the thread's whole life.
constexpr std::size_t KEPT_BUFFER = 64 * 1024;

// Formats one whole line, journal prefix included.
void format_event(std::string &out, const Installed &log, Level level, std::string_view target,
                  std::string_view message, std::span<const Field> fields,
                  std::span<const Span> spans) {
  if (log.journal)
    out += priority_prefix(level);
  format_line(out, now(), level, target, message, fields, spans, log.colour);
}

// The line the output writes once it takes lines again after dropping some.
void dropped_line(std::string &out, std::uint64_t dropped) {
  if (!enabled(Level::Warn, TARGET_MAIN, {}))
    return;
  const std::string message =
      fmt::format("[log] Sortie du journal saturée — lignes perdues : {}", dropped);
  format_event(out, installed(), Level::Warn, TARGET_MAIN, message, {}, {});
}

void flush_at_exit() { flush(); }

} // namespace

bool colour_from_setting(const char *no_color) {
  if (no_color == nullptr)
    return true;
  const std::string_view text(no_color);
  return text.empty() || !text::is_utf8(text);
}

void install(Filter filter, bool colour, int fd, bool journal, OutputLimits limits) {
  Installed &log = installed();
  // The lines of the log being replaced go out first, with the settings they were made
  // under; an output that does not take them keeps its writer (never freed).
  if (Output *old = log.output.exchange(nullptr)) {
    if (old->flush(FLUSH_LIMIT))
      delete old;
  }
  log.filter = std::move(filter);
  log.colour = colour;
  log.journal = journal;
  log.output.store(new Output(fd, limits, &dropped_line), std::memory_order_release);
  static const bool flushed_at_exit = std::atexit(&flush_at_exit) == 0;
  (void)flushed_at_exit;
  active.store(true, std::memory_order_release);
}

void init_logging() {
  const char *journal_stream = std::getenv("JOURNAL_STREAM");
  OutputLimits limits;
  limits.severe_wait = hooks::shortened(hooks::time_seams().log_severe_wait, limits.severe_wait);
  install(Filter::from_setting(std::getenv("TARVELO_LOG")),
          colour_from_setting(std::getenv("NO_COLOR")), STDOUT_FILENO,
          is_journal_stream(journal_stream, STDOUT_FILENO), limits);
}

void flush() {
  if (Output *output = installed().output.load(std::memory_order_acquire))
    output->flush(FLUSH_LIMIT);
}

std::span<const Span> current_spans() { return current; }

SpanScope::SpanScope(std::span<const Span> spans) : previous_(current) { current = spans; }
SpanScope::~SpanScope() { current = previous_; }

bool enabled(Level level, std::string_view target) { return enabled(level, target, current); }

bool enabled(Level level, std::string_view target, std::span<const Span> spans) {
  if (!active.load(std::memory_order_acquire))
    return false;
  return installed().filter.admits(level, target, spans);
}

bool span_enabled(Level level, std::string_view target, const Span &span) {
  return span_enabled(level, target, span, current);
}

bool span_enabled(Level level, std::string_view target, const Span &span,
                  std::span<const Span> parents) {
  if (!active.load(std::memory_order_acquire))
    return false;
  if (parents.empty())
    return installed().filter.admits(level, target, std::span(&span, 1));
  std::vector<Span> with_own(parents.begin(), parents.end());
  with_own.push_back(span);
  return installed().filter.admits(level, target, with_own);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  emit(level, target, message, fields, current);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields, std::span<const Span> spans) {
  if (!enabled(level, target, spans))
    return;
  const Installed &log = installed();
  Output *output = log.output.load(std::memory_order_acquire);
  if (output == nullptr)
    return;
  // Each thread formats into a buffer of its own that keeps its room between lines.
  thread_local std::string line;
  line.clear();
  format_event(line, log, level, target, message, fields, spans);
  output->push(level, line);
  if (line.capacity() > KEPT_BUFFER)
    std::string().swap(line);
}

} // namespace tarvelo::log
