/*
 * Tests the reading, installing and use of the test-only time seams. read_from feeds
 * read_time_seams a lookup backed by a map, so each test decides exactly which names are set. The
 * tests check that each variable fills only its own Seam and that only whole positive numbers are
 * accepted, with zero allowed for the payment retry delay alone. They also check that shortened
 * only ever lowers a default, that nothing is in force before an install, and that installing
 * after any limit has read the seams ends the process.
 */
#include "hooks/time_seams.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarvelo::hooks {
namespace {

using namespace std::chrono_literals;

// Names missing from the map answer nullptr, which these tests treat as unset. The returned
// pointers point into the map, which lives until the end of the full expression, so they outlast
// the call.
TimeSeams read_from(const std::map<std::string, std::string> &variables) {
  return read_time_seams([&](const char *name) -> const char * {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

// Each pass sets a single variable to "250" and checks all fourteen fields. Only the field bound
// to that name may become 250ms, and every other field must stay empty, so a name read into the
// wrong field or into two fields fails.
TEST(TimeSeams, EachVariableSetsItsOwnLimit) {
  struct Case {
    const char *name;
    // A pointer to member lets one loop read any field of the seams.
    Seam TimeSeams::*field;
  } cases[] = {
      {"TARVELO_TEST_ACCEPT_ERROR_PAUSE_MS", &TimeSeams::accept_error_pause},
      {"TARVELO_TEST_HTTP_HEAD_DEADLINE_MS", &TimeSeams::http_head_deadline},
      {"TARVELO_TEST_HTTP_BODY_DEADLINE_MS", &TimeSeams::http_body_deadline},
      {"TARVELO_TEST_HTTP_IDLE_DEADLINE_MS", &TimeSeams::http_idle_deadline},
      {"TARVELO_TEST_HTTP_WRITE_DEADLINE_MS", &TimeSeams::http_write_deadline},
      {"TARVELO_TEST_HTTP_DRAIN_LIMIT_MS", &TimeSeams::http_drain_limit},
      {"TARVELO_TEST_DELIVERY_WAIT_MS", &TimeSeams::delivery_wait},
      {"TARVELO_TEST_RESPONSE_TIMEOUT_MS", &TimeSeams::response_timeout},
      {"TARVELO_TEST_PAYMENT_RETRY_DELAY_MS", &TimeSeams::payment_retry_delay},
      {"TARVELO_TEST_LOG_SEVERE_WAIT_MS", &TimeSeams::log_severe_wait},
      {"TARVELO_TEST_PING_INTERVAL_MS", &TimeSeams::ping_interval},
      {"TARVELO_TEST_CLOUD_WRITE_DEADLINE_MS", &TimeSeams::cloud_write_deadline},
      {"TARVELO_TEST_CLOUD_OPENING_DEADLINE_MS", &TimeSeams::cloud_opening_deadline},
      {"TARVELO_TEST_RECONNECT_UNIT_MS", &TimeSeams::reconnect_unit},
  };
  for (const auto &c : cases) {
    const TimeSeams seams = read_from({{c.name, "250"}});
    for (const auto &other : cases)
      EXPECT_EQ(seams.*other.field, other.field == c.field ? Seam(250ms) : std::nullopt)
          << c.name << " read into " << other.name;
  }
}

// The same text goes into a deadline and into the payment pause, and the two columns differ only
// for "0": the deadline refuses zero, while the pause takes it as 0ms. A sign, a unit, a space, a
// fraction, an empty text and a 23-digit number, which is larger than any 64-bit value, all leave
// the seam empty.
TEST(TimeSeams, OnlyAWholePositiveNumberIsTaken) {
  struct Case {
    const char *value;
    Seam deadline; // a limit where zero would make no sense
    Seam pause;    // the payment pause, where zero means no pause
  } cases[] = {
      {"400", 400ms, 400ms},
      {"1", 1ms, 1ms},
      {"0", std::nullopt, 0ms},
      {"-5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"12ms", std::nullopt, std::nullopt},
      {" 12", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    const TimeSeams seams = read_from({{"TARVELO_TEST_RESPONSE_TIMEOUT_MS", c.value},
                                       {"TARVELO_TEST_PAYMENT_RETRY_DELAY_MS", c.value}});
    EXPECT_EQ(seams.response_timeout, c.deadline) << '"' << c.value << '"';
    EXPECT_EQ(seams.payment_retry_delay, c.pause) << '"' << c.value << '"';
  }
}

// The seam is used only when it is no longer than the default. Absent gives 30s, 400ms gives 400ms
// and 31s falls back to 30s. A zero pause wins over 300ms.
TEST(TimeSeams, ASeamShortensButNeverLengthens) {
  EXPECT_EQ(shortened(std::nullopt, 30s), 30s);
  EXPECT_EQ(shortened(400ms, 30s), 400ms);
  EXPECT_EQ(shortened(30s, 30s), 30s);
  EXPECT_EQ(shortened(31s, 30s), 30s);
  EXPECT_EQ(shortened(0ms, 300ms), 0ms);
}

TEST(TimeSeams, NothingIsInForceUntilInstalled) {
  // This read counts as a limit reading the seams, so as the death test shows, a later install in
  // this same process would end it.
  const TimeSeams &before = time_seams();
  EXPECT_EQ(before.response_timeout, std::nullopt);
  EXPECT_EQ(before.reconnect_unit, std::nullopt);
}

// The read must come first. EXPECT_DEATH runs the block in a child process, so the install never
// touches the parent's seams.
TEST(TimeSeamsDeathTest, AnInstallAfterALimitReadThemEndsTheProcess) {
  EXPECT_DEATH(
      {
        (void)time_seams();
        install_time_seams(TimeSeams{});
      },
      "time seams installed after a limit had read them");
}

} // namespace
} // namespace tarvelo::hooks
