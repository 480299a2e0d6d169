/*
 * Runs the hook set through set_before_stop, if any, then writes the text as one line to standard
 * error and exits without any cleanup.
 */
#include "runtime/stop.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarvelo::rt {

namespace {

std::atomic<void (*)()> before_stop{nullptr};

} // namespace

void set_before_stop(void (*before)()) { before_stop.store(before); }

void stop_for_failure(std::string_view text) {
  if (auto before = before_stop.load())
    before();
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  // _Exit flushes no stdio buffers, so without this flush the line could be lost.
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

} // namespace tarvelo::rt
