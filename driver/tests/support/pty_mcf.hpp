#pragma once
// An MCF on the master side of a pseudo-terminal, so that the real port code runs against a
// real tty. Two ways to play it:
// - answering: every request frame is answered with `answer(cmd, data)` on the peer's own
//   thread; only the code under test holds the slave side, so its closing can be seen;
// - scripted: a test's script reads frames and writes bytes on the peer's own thread (run);
//   the slave side stays held, so closing the port under test never hangs the terminal up,
//   and hang_up() pulls the plug as an unplugged device does.

#include "answer_frames.hpp"

// No <termios.h> nor <pty.h>: a test that reads the kernel's own line settings
// (<asm/termbits.h>, whose struct termios is another) can use this peer too.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvelo::mcf::testing {

class PtyMcf {
public:
  struct Request {
    std::uint8_t seq;
    std::uint8_t cmd;
    std::string data;
  };
  // The answer DATA for one request, or none to stay silent.
  using Answerer = std::function<std::optional<std::string>(std::uint8_t, const std::string &)>;

  // Answering: status bytes 0x30 in every answer frame. The line is left as the code under
  // test sets it when it opens the port.
  explicit PtyMcf(Answerer answer, std::chrono::milliseconds answer_delay = {})
      : answer_(std::move(answer)), answer_delay_(answer_delay) {
    // Only the code under test opens the slave, so its closing can be seen.
    if (!open_master())
      return;
    thread_ = std::thread([this] { serve(); });
  }

  // Scripted; throws when no pseudo-terminal can be had.
  PtyMcf() {
    if (!open_master())
      throw std::runtime_error("no pseudo-terminal");
    held_slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    if (held_slave_ < 0) {
      hang_up();
      throw std::runtime_error("no pseudo-terminal");
    }
  }

  PtyMcf(const PtyMcf &) = delete;
  PtyMcf &operator=(const PtyMcf &) = delete;

  ~PtyMcf() {
    stop_ = true;
    join();
    hang_up();
    if (held_slave_ >= 0)
      ::close(held_slave_);
  }

  bool ok() const { return master_ >= 0; }
  const std::string &slave_path() const { return slave_path_; }

  // --- Answering ----------------------------------------------------------------------

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  // How many descriptors of this process refer to the slave side now.
  int open_slave_descriptors() const {
    int count = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec) == slave_path_)
        ++count;
    }
    return count;
  }

  // Waits until no descriptor refers to the slave side.
  bool wait_until_closed(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (open_slave_descriptors() > 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // --- Scripted -----------------------------------------------------------------------

  // Runs the MCF's side; frames it reads are kept for the test to look at.
  void run(std::function<void(PtyMcf &)> script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  // One request frame (up to its ETX), or nothing if none came within `wait`.
  std::optional<std::string> read_frame(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto end = pending_.find(static_cast<char>(ETX)); end != std::string::npos) {
        std::string frame = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        return frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd entry{master_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[512];
      const ssize_t got = ::read(master_, chunk, sizeof chunk);
      if (got <= 0)
        return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t done = ::write(master_, bytes.data(), bytes.size());
      if (done <= 0)
        return;
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
  }

  // Closing the master side hangs up the terminal, as an unplugged device does.
  void hang_up() {
    if (master_ >= 0)
      ::close(master_);
    master_ = -1;
  }

  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

private:
  static constexpr std::array<std::uint8_t, 6> ANSWER_STATUS{0x30, 0x30, 0x30, 0x30, 0x30, 0x30};

  bool open_master() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
      return false;
    const char *name =
        ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
    if (name == nullptr) {
      hang_up();
      return false;
    }
    slave_path_ = name;
    return true;
  }

  void serve() {
    std::string buffer;
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 10);
      if (ready <= 0)
        continue;
      if (!(pfd.revents & POLLIN)) {
        // Nobody holds the slave side: wait for the next opening.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      char chunk[512];
      const ssize_t got = ::read(master_, chunk, sizeof chunk);
      if (got <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      answer_frames(buffer);
    }
  }

  void answer_frames(std::string &buffer) {
    for (;;) {
      const std::size_t start = buffer.find('\x01');
      if (start == std::string::npos) {
        buffer.clear();
        return;
      }
      buffer.erase(0, start);
      if (buffer.size() < 2)
        return;
      const std::size_t data_len = static_cast<std::uint8_t>(buffer[1] - 0x24);
      const std::size_t total = data_len + 10;
      if (buffer.size() < total)
        return;
      Request request{static_cast<std::uint8_t>(buffer[2]), static_cast<std::uint8_t>(buffer[3]),
                      buffer.substr(4, data_len)};
      buffer.erase(0, total);
      const auto answer = answer_(request.cmd, request.data);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      changed_.notify_all();
      if (!answer)
        continue;
      if (answer_delay_.count() > 0)
        std::this_thread::sleep_for(answer_delay_);
      write(answer_frame(request.seq, request.cmd, *answer, ANSWER_STATUS));
    }
  }

  Answerer answer_;
  std::chrono::milliseconds answer_delay_{};
  int master_ = -1;
  // Held by a scripted peer only.
  int held_slave_ = -1;
  std::string slave_path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::string pending_;
  std::vector<std::string> frames_;
};

} // namespace tarvelo::mcf::testing
