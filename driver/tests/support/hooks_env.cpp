// Test build only: lets process tests shorten the service's waits.
#include "hooks/hooks.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace tarvelo::hooks {

// The wait comes from TARVELO_TEST_<name>_MS. With name "READ" set to "250", it is 250 ms. If the
// variable is unset, the production wait stays.
std::chrono::milliseconds duration(std::string_view name, std::chrono::milliseconds production) {
  const std::string var = "TARVELO_TEST_" + std::string(name) + "_MS";
  const char *value = std::getenv(var.c_str());
  if (!value)
    return production;
  long long ms = 0;
  const std::string_view text(value);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // A value with trailing text such as "12x", one out of long long range, or a negative one also
  // keeps the production wait.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0)
    return production;
  return std::chrono::milliseconds(ms);
}

} // namespace tarvelo::hooks
