// Values of the log filter variable: parsed into directives, then asked about events of
// the service's own targets and of a request span with fields, as the log asks it.
#include "logging/logging.hpp"
#include "logging/logging_filter.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {
using namespace tarvelo::log;

constexpr std::array<std::string_view, 7> TARGETS{
    TARGET_MAIN, TARGET_SERVER, TARGET_SERIAL, TARGET_MOCK, TARGET_WS, "hyper::proto", ""};
constexpr std::array<Level, 5> LEVELS{Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                      Level::Error};
const Field REQUEST_FIELDS[] = {{"method", "GET"}, {"uri", "/health"}, {"version", "HTTP/1.1"}};
const Span REQUEST_SPAN{"request", REQUEST_FIELDS};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The setting arrives as a C string: it ends at the first NUL byte.
  const Filter from_setting = Filter::from_setting(text.c_str());
  const auto parsed = Filter::parse(text);
  for (const Filter *filter : {&from_setting, parsed ? &*parsed : nullptr}) {
    if (!filter)
      continue;
    for (std::string_view target : TARGETS)
      for (Level level : LEVELS) {
        const bool plain = filter->admits(level, target);
        const bool in_span = filter->admits(level, target, std::span(&REQUEST_SPAN, 1));
        // Nothing is admitted beyond the most verbose level the filter names anywhere.
        if ((plain || in_span) && !admits(filter->most_verbose(), level))
          std::abort();
      }
  }
  return 0;
}
