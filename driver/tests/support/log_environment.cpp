// For the test binaries whose tests read log lines: installs the log once, plain
// lines at the default level.
#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class LogEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ::unsetenv("TARVELO_LOG");
    ::setenv("NO_COLOR", "1", 1);
    tarvelo::log::init_logging();
  }
};

[[maybe_unused]] const auto *const log_environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace
