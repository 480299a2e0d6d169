#pragma once
// The test seams of the time limits: the only place where the environment may shorten a
// wait of the service, so that the process tests run the very binary that ships.
//
// Each seam is the variable TARVELO_TEST_<NAME>_MS, a whole number of milliseconds:
//   ACCEPT_ERROR_PAUSE      pause after a failed accept of the local API
//   HTTP_HEAD_DEADLINE      a request's head
//   HTTP_BODY_DEADLINE      a request's body
//   HTTP_IDLE_DEADLINE      a kept-alive connection between requests
//   HTTP_WRITE_DEADLINE     writing an answer
//   HTTP_DRAIN_LIMIT        reading the unread rest of a refused request
//   DELIVERY_WAIT           waiting for the peer to acknowledge an answer (HTTP and cloud)
//   RESPONSE_TIMEOUT        the device's answer to one command
//   PAYMENT_RETRY_DELAY     the pause between payment sends (0 allowed: no pause)
//   LOG_SEVERE_WAIT         an ERROR line waiting for room in a full log queue
//   PING_INTERVAL           between the cloud link's pings
//   CLOUD_WRITE_DEADLINE    writing one cloud frame
//   CLOUD_OPENING_DEADLINE  the cloud link's opening handshake
//   RECONNECT_UNIT          the second that the cloud link's back-off is counted in
//
// A seam only ever shortens: a value above the production limit, a zero (except where it
// means "no pause"), a negative or malformed value is ignored and the production limit
// stays. A zero deadline or pause would turn a limit into a busy loop or an instant
// failure, and a longer one would let a setting weaken a protection of the shop's service.

#include <chrono>
#include <functional>
#include <optional>

namespace tarvelo::hooks {

using Seam = std::optional<std::chrono::milliseconds>;

struct TimeSeams {
  Seam accept_error_pause;
  Seam http_head_deadline;
  Seam http_body_deadline;
  Seam http_idle_deadline;
  Seam http_write_deadline;
  Seam http_drain_limit;
  Seam delivery_wait;
  Seam response_timeout;
  Seam payment_retry_delay;
  Seam log_severe_wait;
  Seam ping_interval;
  Seam cloud_write_deadline;
  Seam cloud_opening_deadline;
  Seam reconnect_unit;
};

// The seams that `lookup` (a variable's name to its value, or null) sets; pure.
TimeSeams read_time_seams(const std::function<const char *(const char *)> &lookup);

// Called once by main, before any thread or limit exists; never changed afterwards.
// Limits read the seams once and keep what they read (function-local statics), so an
// install after the first read would be silently lost: it ends the process instead.
void install_time_seams(const TimeSeams &seams);

// The installed seams; none set (every production limit) until install_time_seams.
const TimeSeams &time_seams();

// The seam's value where it is no longer than `production`, else `production`.
std::chrono::milliseconds shortened(Seam seam, std::chrono::milliseconds production);

} // namespace tarvelo::hooks
