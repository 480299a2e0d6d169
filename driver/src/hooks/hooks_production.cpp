/*
 * Ignores the name, so every limit keeps its production value.
 */
#include "hooks/hooks.hpp"

namespace tarvelo::hooks {

std::chrono::milliseconds duration(std::string_view, std::chrono::milliseconds production) {
  return production;
}

} // namespace tarvelo::hooks
