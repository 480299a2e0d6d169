/*
 * Turns the TARVELO_TEST_*_MS variables, fetched through a caller-given lookup, into a TimeSeams,
 * holds one installed set for the process, and hands it to the limits, which pass each seam
 * through shortened against their production value. install_time_seams must come before the first
 * time_seams call; once a read has happened, a later install ends the process.
 */
#include "hooks/time_seams.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarvelo::hooks {

namespace {

// One seam's variable and the TimeSeams member it fills; only entries that set zero_allowed accept
// 0.
struct Variable {
  const char *name;
  Seam TimeSeams::*field;
  bool zero_allowed = false;
};

constexpr Variable VARIABLES[] = {
    {"TARVELO_TEST_ACCEPT_ERROR_PAUSE_MS", &TimeSeams::accept_error_pause},
    {"TARVELO_TEST_HTTP_HEAD_DEADLINE_MS", &TimeSeams::http_head_deadline},
    {"TARVELO_TEST_HTTP_BODY_DEADLINE_MS", &TimeSeams::http_body_deadline},
    {"TARVELO_TEST_HTTP_IDLE_DEADLINE_MS", &TimeSeams::http_idle_deadline},
    {"TARVELO_TEST_HTTP_WRITE_DEADLINE_MS", &TimeSeams::http_write_deadline},
    {"TARVELO_TEST_HTTP_DRAIN_LIMIT_MS", &TimeSeams::http_drain_limit},
    {"TARVELO_TEST_DELIVERY_WAIT_MS", &TimeSeams::delivery_wait},
    {"TARVELO_TEST_RESPONSE_TIMEOUT_MS", &TimeSeams::response_timeout},
    {"TARVELO_TEST_PAYMENT_RETRY_DELAY_MS", &TimeSeams::payment_retry_delay, true},
    {"TARVELO_TEST_LOG_SEVERE_WAIT_MS", &TimeSeams::log_severe_wait},
    {"TARVELO_TEST_PING_INTERVAL_MS", &TimeSeams::ping_interval},
    {"TARVELO_TEST_CLOUD_WRITE_DEADLINE_MS", &TimeSeams::cloud_write_deadline},
    {"TARVELO_TEST_CLOUD_OPENING_DEADLINE_MS", &TimeSeams::cloud_opening_deadline},
    {"TARVELO_TEST_RECONNECT_UNIT_MS", &TimeSeams::reconnect_unit},
};

Seam parse(const char *value, bool zero_allowed) {
  if (!value)
    return std::nullopt;
  const std::string_view text(value);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be a decimal count: "250" gives 250 ms, while "250ms", "-5", an empty text
  // or a number too big for long long give no seam, and "0" gives one only where zero_allowed.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0 || (ms == 0 && !zero_allowed))
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

TimeSeams installed;
// Set by the first read: a limit computed before the install would keep the production
// value for the life of the process, and a test would wait it out.
std::atomic<bool> read_yet{false};

} // namespace

TimeSeams read_time_seams(const std::function<const char *(const char *)> &lookup) {
  TimeSeams seams;
  for (const Variable &variable : VARIABLES)
    seams.*variable.field = parse(lookup(variable.name), variable.zero_allowed);
  return seams;
}

void install_time_seams(const TimeSeams &seams) {
  if (read_yet.load(std::memory_order_relaxed)) {
    std::fputs("time seams installed after a limit had read them\n", stderr);
    std::abort();
  }
  installed = seams;
}

const TimeSeams &time_seams() {
  if (!read_yet.load(std::memory_order_relaxed))
    read_yet.store(true, std::memory_order_relaxed);
  return installed;
}

// A seam of 5000 ms against 30000 gives 5000; 60000 gives 30000, and no seam gives 30000.
std::chrono::milliseconds shortened(Seam seam, std::chrono::milliseconds production) {
  return seam && *seam <= production ? *seam : production;
}

} // namespace tarvelo::hooks
