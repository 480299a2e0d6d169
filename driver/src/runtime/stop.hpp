#pragma once
// The stop for failure: when the process cannot start or its server fails.

#include <string_view>

namespace tarvelo::rt {

// Writes `text` and a line feed to standard error, not to the log, and ends the process at
// once with a failure status: nothing is cleaned up or waited for.
[[noreturn]] void stop_for_failure(std::string_view text);

// Runs before the stop's text is written (the service lets its log write out the lines it
// still queues, so that they come out, and before the text). Set once, at start.
void set_before_stop(void (*before)());

} // namespace tarvelo::rt
