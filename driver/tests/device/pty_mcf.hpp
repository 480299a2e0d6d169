/*
 * Acts as the device end of a pseudo-terminal. A background thread polls the master, cuts the
 * incoming bytes into request frames, records each one and writes back a framed answer chosen by
 * the Answerer. The constructor opens the pair and starts the thread, and the destructor stops and
 * joins it before closing the master. Tests read the records through requests() or block on
 * wait_for_requests(); both share the mutex under which the thread appends. Tests can also check
 * through /proc whether the code under test still holds the slave open.
 */
#pragma once
// An MCF on the master side of a pseudo-terminal: it reads request frames and writes
// answer frames, so that the real port code runs against a real tty.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

  explicit PtyMcf(Answerer answer, std::chrono::milliseconds answer_delay = {})
      : answer_(std::move(answer)), answer_delay_(answer_delay) {
    termios raw{};
    cfmakeraw(&raw);
    int slave = -1;
    char name[128] = {};
    // On failure master_ stays -1, ok() is false and no thread starts.
    if (openpty(&master_, &slave, name, &raw, nullptr) != 0)
      return;
    slave_path_ = name;
    // Only the code under test keeps the slave open, so its closing can be seen.
    ::close(slave);
    // Started only after master_ and slave_path_ are set, since serve() reads both.
    thread_ = std::thread([this] { serve(); });
  }

  PtyMcf(const PtyMcf &) = delete;
  PtyMcf &operator=(const PtyMcf &) = delete;

  ~PtyMcf() {
    // The thread sees the flag within one 10 ms poll timeout. The master is closed only after the
    // join, so serve() never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (master_ >= 0)
      ::close(master_);
  }

  bool ok() const { return master_ >= 0; }
  const std::string &slave_path() const { return slave_path_; }

  // Returns a copy taken under the lock, since the serve thread keeps appending.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns true at once if enough requests already came, and ignores spurious wakeups; false
    // means the timeout passed first.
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
    // Checks every 2 ms; the deadline is tested only while a descriptor is still open.
    while (open_slave_descriptors() > 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Layout: start byte, length byte (DATA size plus 0x2B), seq, cmd, DATA, one byte, six 0x30
  // bytes, one byte, four checksum bytes and an end byte, so a frame is DATA size plus 17 bytes.
  static std::string answer_frame(std::uint8_t seq, std::uint8_t cmd, const std::string &data) {
    std::string frame;
    frame += '\x01';
    frame += static_cast<char>(data.size() + 0x2B);
    frame += static_cast<char>(seq);
    frame += static_cast<char>(cmd);
    frame += data;
    frame += '\x04';
    frame += std::string(6, '\x30');
    frame += '\x05';
    // Sums every byte after the first, modulo 65536, and writes it as four nibbles from the
    // highest, each plus 0x30: a sum of 0x1A3F gives 0x31, 0x3A, 0x33, 0x3F.
    std::uint16_t sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i)
      sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(frame[i]));
    for (int shift = 12; shift >= 0; shift -= 4)
      frame += static_cast<char>(0x30 + ((sum >> shift) & 0xF));
    frame += '\x03';
    return frame;
  }

private:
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
      // A failed read also just waits, so the loop survives the slave closing and being reopened.
      if (got <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      handle_frames(buffer);
    }
  }

  void handle_frames(std::string &buffer) {
    for (;;) {
      // Bytes before the first start byte are dropped; with none, the whole buffer is cleared.
      const std::size_t start = buffer.find('\x01');
      if (start == std::string::npos) {
        buffer.clear();
        return;
      }
      buffer.erase(0, start);
      if (buffer.size() < 2)
        return;
      // The length byte minus 0x24, modulo 256, is the DATA length, and the frame is 10 bytes
      // longer: a length byte of 0x27 means 3 DATA bytes in a 13-byte frame.
      const std::size_t data_len = static_cast<std::uint8_t>(buffer[1] - 0x24);
      const std::size_t total = data_len + 10;
      if (buffer.size() < total)
        return;
      Request request{static_cast<std::uint8_t>(buffer[2]), static_cast<std::uint8_t>(buffer[3]),
                      buffer.substr(4, data_len)};
      buffer.erase(0, total);
      // The Answerer runs before the request is recorded and waiters are woken.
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
      const std::string frame = answer_frame(request.seq, request.cmd, *answer);
      std::size_t written = 0;
      // Partial writes are continued; a failed write drops the rest of the frame.
      while (written < frame.size()) {
        const ssize_t n = ::write(master_, frame.data() + written, frame.size() - written);
        if (n <= 0)
          break;
        written += static_cast<std::size_t>(n);
      }
    }
  }

  Answerer answer_;
  std::chrono::milliseconds answer_delay_;
  int master_ = -1;
  std::string slave_path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

} // namespace tarvelo::mcf::testing
