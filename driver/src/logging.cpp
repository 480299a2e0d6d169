// Placeholder log until the filter and formatter land: INFO and above, plain lines.
#include "logging.hpp"

#include <cstdio>
#include <mutex>

namespace tarvelo::log {

void init_logging() {}

bool enabled(Level level, std::string_view, std::span<const Span>) {
  return level >= Level::Info;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field>, std::span<const Span>) {
  static std::mutex out;
  static constexpr const char *names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  std::lock_guard lock(out);
  std::fprintf(stdout, "%s %.*s: %.*s\n", names[static_cast<int>(level)],
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
  std::fflush(stdout);
}

} // namespace tarvelo::log
