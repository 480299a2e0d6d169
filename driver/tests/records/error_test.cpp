/*
 * Checks every shared error-kind case: its kind, its display text, and that format_driver_error
 * appends that same text after existing sink content.
 */
#include "records/error.hpp"

#include "error_kinds.hpp"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

TEST(DriverError, DisplayTexts) {
  for (const auto &c : testing::error_kind_cases()) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    std::string sink = "> ";
    format_driver_error(c.error, sink);
    EXPECT_EQ(sink, "> " + std::string(c.text));
  }
}

} // namespace
} // namespace tarvelo
