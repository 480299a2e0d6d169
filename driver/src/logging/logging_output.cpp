#include "logging/logging_output.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarvelo::log {

namespace {

// One write at most: large enough that the writer keeps up with a flood of lines, small
// enough that a slow reader frees room in the queue bit by bit rather than after one long
// write.
constexpr std::size_t WRITE_CHUNK = 16 * 1024;

} // namespace

Output::Output(int fd, OutputLimits limits, DroppedLine dropped_line)
    : fd_(fd), limits_(limits), dropped_line_(dropped_line), ring_(new char[limits.capacity]) {
  // The writer takes no signal: a termination signal goes to a thread of the service, and
  // a broken pipe only makes its write fail.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    writer_ = std::thread([this] { run_writer(); });
  } catch (const std::system_error &) {
    direct_ = true; // no thread to spare: each line is written by its caller
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Output::~Output() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  has_lines_.notify_all();
  if (writer_.joinable())
    writer_.join();
}

void Output::push(Level level, std::string_view line) {
  if (line.empty())
    return;
  std::unique_lock lock(mutex_);
  if (direct_) {
    while (!line.empty()) {
      const std::size_t n = std::min(line.size(), WRITE_CHUNK);
      if (!write_out(line.data(), n))
        return;
      line.remove_prefix(n);
    }
    return;
  }
  const auto drop = [&] {
    ++pending_dropped_;
    ++dropped_total_;
  };
  if (level <= Level::Info) {
    // A line longer than the queue can spare is dropped alone.
    if (line.size() > limits_.verbose_limit / 2)
      return drop();
    if (!shedding_ && size_ + line.size() > limits_.verbose_limit)
      shedding_ = true;
    if (shedding_)
      return drop();
  } else if (line.size() > limits_.capacity / 2) {
    return drop();
  } else if (size_ + line.size() > limits_.capacity) {
    if (stalled_)
      return drop();
    const std::uint64_t before = done_;
    if (!has_room_.wait_for(lock, limits_.severe_wait,
                            [&] { return size_ + line.size() <= limits_.capacity; })) {
      // Nothing went out the whole time: the next severe lines need not wait as well.
      stalled_ = done_ == before;
      return drop();
    }
  }
  const bool was_empty = size_ == 0;
  resume_locked();
  append_locked(line);
  if (was_empty)
    has_lines_.notify_one();
}

bool Output::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (direct_)
    return true;
  const std::uint64_t target = pushed_;
  return has_room_.wait_for(lock, limit, [&] { return done_ >= target; });
}

std::uint64_t Output::dropped_total() const {
  const std::lock_guard lock(mutex_);
  return dropped_total_;
}

void Output::append_locked(std::string_view line) {
  const std::size_t capacity = limits_.capacity;
  const std::size_t tail = (head_ + size_) % capacity;
  const std::size_t first = std::min(line.size(), capacity - tail);
  std::memcpy(ring_.get() + tail, line.data(), first);
  std::memcpy(ring_.get(), line.data() + first, line.size() - first);
  size_ += line.size();
  pushed_ += line.size();
}

void Output::resume_locked() {
  if (size_ > limits_.verbose_limit / 2)
    return;
  shedding_ = false;
  if (pending_dropped_ == 0)
    return;
  notice_.clear();
  dropped_line_(notice_, pending_dropped_);
  pending_dropped_ = 0;
  if (!notice_.empty() && size_ + notice_.size() <= limits_.capacity)
    append_locked(notice_);
}

void Output::run_writer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    has_lines_.wait(lock, [&] { return size_ > 0 || stop_; });
    if (size_ == 0)
      return;
    // Producers only add behind these bytes, so they are read without the lock.
    const std::size_t chunk = std::min({size_, limits_.capacity - head_, WRITE_CHUNK});
    const char *data = ring_.get() + head_;
    lock.unlock();
    const bool written = write_out(data, chunk);
    lock.lock();
    // A failed output drops every line queued so far, whole; lines that come later try
    // again.
    const std::size_t consumed = written ? chunk : size_;
    head_ = (head_ + consumed) % limits_.capacity;
    size_ -= consumed;
    done_ += consumed;
    stalled_ = false;
    resume_locked();
    has_room_.notify_all();
  }
}

bool Output::write_out(const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output that another program made non-blocking: wait for room as a blocking
      // one would.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, 1000) >= 0)
        continue;
    }
    return false;
  }
  return true;
}

bool names_stream(const char *journal_stream, std::uint64_t device, std::uint64_t inode) {
  if (journal_stream == nullptr)
    return false;
  const std::string_view text(journal_stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return false;
  const auto number = [](std::string_view digits, std::uint64_t &value) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  };
  std::uint64_t named_device = 0;
  std::uint64_t named_inode = 0;
  return number(text.substr(0, colon), named_device) &&
         number(text.substr(colon + 1), named_inode) && named_device == device &&
         named_inode == inode;
}

bool is_journal_stream(const char *journal_stream, int fd) {
  struct stat st {};
  if (journal_stream == nullptr || ::fstat(fd, &st) != 0)
    return false;
  return names_stream(journal_stream, static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino));
}

std::string_view priority_prefix(Level level) {
  switch (level) {
  case Level::Error:
    return "<3>";
  case Level::Warn:
    return "<4>";
  case Level::Info:
    return "<6>";
  case Level::Debug:
  case Level::Trace:
    break;
  }
  return "<7>";
}

} // namespace tarvelo::log
