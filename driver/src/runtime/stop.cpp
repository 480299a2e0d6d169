#include "runtime/stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvelo::rt {

void stop_for_failure(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

} // namespace tarvelo::rt
