#include "logging/logging.hpp"

#include "logging/logging_format.hpp"
#include "logging/logging_install.hpp"
#include "text/unicode.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarvelo::log {

namespace {

struct Installed {
  Filter filter;
  bool colour = false;
  int fd = STDOUT_FILENO;
  // Serialises whole lines, so that lines from different threads never mix.
  std::mutex output;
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

// Writes the line whole; a failed write (closed or full output) is dropped.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written > 0)
      line.remove_prefix(static_cast<std::size_t>(written));
    else if (written < 0 && errno == EINTR)
      continue;
    else
      return;
  }
}

} // namespace

bool colour_from_setting(const char *no_color) {
  if (no_color == nullptr)
    return true;
  const std::string_view text(no_color);
  return text.empty() || !text::is_utf8(text);
}

void install(Filter filter, bool colour, int fd) {
  Installed &log = installed();
  log.filter = std::move(filter);
  log.colour = colour;
  log.fd = fd;
  active.store(true, std::memory_order_release);
}

void init_logging() {
  install(Filter::from_setting(std::getenv("TARVELO_LOG")),
          colour_from_setting(std::getenv("NO_COLOR")), STDOUT_FILENO);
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
  Installed &log = installed();
  std::string line;
  line.reserve(96 + target.size() + message.size());
  format_line(line, now(), level, target, message, fields, spans, log.colour);
  std::lock_guard lock(log.output);
  write_line(log.fd, line);
}

} // namespace tarvelo::log
