#pragma once
// A pseudo-terminal whose master side plays the MCF, driven by a script on its own thread.

#include "driver/protocol/frame.hpp"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvelo::mcf::line_test {

class PtyPeer {
public:
  PtyPeer() {
    char name[256] = {};
    if (::openpty(&master_, &held_slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    slave_path_ = name;
  }
  ~PtyPeer() {
    join();
    hang_up();
    if (held_slave_ >= 0)
      ::close(held_slave_);
  }
  PtyPeer(const PtyPeer &) = delete;
  PtyPeer &operator=(const PtyPeer &) = delete;

  const std::string &slave_path() const { return slave_path_; }

  // Runs the MCF's side; frames it reads are kept for the test to look at.
  void run(std::function<void(PtyPeer &)> script) {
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
  int master_ = -1;
  // Kept open so that closing the port under test never hangs the terminal up.
  int held_slave_ = -1;
  std::string slave_path_;
  std::string pending_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
};

} // namespace tarvelo::mcf::line_test
