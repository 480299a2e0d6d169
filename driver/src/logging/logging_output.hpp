#pragma once
// Where whole lines go: a bounded queue in memory that one writer thread of its own drains
// into the output descriptor, so that a slow or stalled reader of standard output (a busy
// journal, a paused terminal, a pipe nobody reads) never holds up the thread that logs.

#include "logging/event.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarvelo::log {

struct OutputLimits {
  // Bytes the queue holds at most.
  std::size_t capacity = std::size_t{4} << 20;
  // Above this, INFO and more verbose lines are dropped, so that the rest of the queue
  // stays for WARN and ERROR lines; once dropping, they are taken again only when the
  // queue has fallen to half of it.
  std::size_t verbose_limit = std::size_t{3} << 20;
  // How long a WARN or ERROR line waits for room in a full queue before it is dropped.
  std::chrono::milliseconds severe_wait{3000};
};

// Formats the line that tells how many lines were dropped; may leave `out` empty (the
// log's filter does not admit it).
using DroppedLine = void (*)(std::string &out, std::uint64_t dropped);

class Output {
public:
  Output(int fd, OutputLimits limits, DroppedLine dropped_line);
  // Waits for the lines queued to be written, then ends the writer; tests only (the
  // process-wide output is never destroyed).
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  // Hands one whole line (line feed included) over. Returns at once, except for a WARN or
  // ERROR line that finds the queue full: that one waits up to `severe_wait` for room.
  // A line that finds no room is dropped and counted, as is a line longer than half of
  // what its level may use.
  void push(Level level, std::string_view line);

  // Waits up to `limit` until every line handed over so far has been written (or its
  // write has failed); false when the time ran out first.
  bool flush(std::chrono::milliseconds limit);

  // Lines dropped so far for want of room (tests).
  std::uint64_t dropped_total() const;

private:
  void run_writer();
  // Copies `line` to the queue's end; the caller holds the lock and checked the room.
  void append_locked(std::string_view line);
  // The dropped-lines line, once the queue is down to half the verbose limit again; ends
  // the dropping of verbose lines.
  void resume_locked();
  // Writes the bytes whole; false when the output failed (they are then dropped).
  bool write_out(const char *data, std::size_t size);

  const int fd_;
  const OutputLimits limits_;
  const DroppedLine dropped_line_;
  std::unique_ptr<char[]> ring_;

  mutable std::mutex mutex_;
  std::condition_variable has_lines_; // the writer waits here
  std::condition_variable has_room_;  // severe lines and flush wait here
  std::size_t head_ = 0;              // first byte not yet written
  std::size_t size_ = 0;              // bytes queued, those being written included
  std::uint64_t pushed_ = 0;          // bytes handed over, ever
  std::uint64_t done_ = 0;            // bytes written or dropped by a failed write, ever
  bool shedding_ = false;             // verbose lines are being dropped
  std::uint64_t pending_dropped_ = 0; // dropped since the last dropped-lines line
  std::uint64_t dropped_total_ = 0;
  // A severe line waited in vain while nothing was written: the output is stalled, and
  // later severe lines do not wait again until some byte goes out.
  bool stalled_ = false;
  std::uint64_t stalled_at_ = 0;
  bool stop_ = false;
  bool direct_ = false; // no writer thread could be started: lines are written in place
  std::string notice_;
  std::thread writer_;
};

// Whether descriptor `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", both in
// decimal) names; false when the setting is absent or malformed.
bool is_journal_stream(const char *journal_stream, int fd);

// The same decision on the device and inode already read.
bool names_stream(const char *journal_stream, std::uint64_t device, std::uint64_t inode);

// The syslog priority prefix the journal reads for a line of this level.
std::string_view priority_prefix(Level level);

} // namespace tarvelo::log
