#pragma once
// Time limits that the test build of the binary may shorten. The production binary links
// hooks_production.cpp, which always returns the production value; only the separate
// test binary (tarvelo_driver_testhooks) reads overrides from its environment.

#include <chrono>
#include <string_view>

namespace tarvelo::hooks {

// `name` is upper snake case; the test binary reads TARVELO_TEST_<name>_MS.
std::chrono::milliseconds duration(std::string_view name, std::chrono::milliseconds production);

} // namespace tarvelo::hooks
