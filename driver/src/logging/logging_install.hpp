#pragma once
// What init_logging reads and installs, reachable on its own so that tests can install a
// log of their own (writing to a file of theirs) without touching the environment.

#include "logging/logging_filter.hpp"
#include "logging/logging_output.hpp"

namespace tarvelo::log {

// Colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 text.
bool colour_from_setting(const char *no_color);

// Installs the process-wide log, its lines going to `fd` through a queue of its own (with
// the journal's priority prefix when `journal`). init_logging calls it once, before any
// other thread logs; tests may call it again while no other thread logs: the lines of the
// log it replaces are written first.
void install(Filter filter, bool colour, int fd, bool journal = false, OutputLimits limits = {});

} // namespace tarvelo::log
