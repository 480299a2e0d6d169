#pragma once
// The serial transport: an exclusively opened port and one command exchange over it.

#include "driver/protocol/response.hpp"
#include "driver/protocol/send.hpp"
#include "records/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelo {
struct Config;
}

namespace tarvelo::mcf {

inline constexpr std::uint8_t SEQ_FIRST = 0x20;
inline constexpr int NAK_MAX_RETRIES = 3;
inline constexpr int RESPONSE_TIMEOUT_SECS = 30;
inline constexpr std::size_t READ_CHUNK_BYTES = 256;
inline constexpr int PORT_TIMEOUT_MS = 100;

// The most an answer being collected may hold. The answer frame's LEN byte is the MCF's own
// and is not checked (a request's wraps past 219 bytes of DATA), so the frame format sets no
// length of its own; the longest answer of any command, the device information, is a few
// hundred bytes. A device that sends 64 KiB without ending its frame is not answering, and
// would otherwise fill the memory until the answer limit.
inline constexpr std::size_t ANSWER_MAX_BYTES = 64 * 1024;

// Sequence number of the next exchange, process-wide.
extern std::atomic<std::uint8_t> SEQ_COUNTER;

// Takes the number for one exchange: 0x20 .. 0xFF, then 0x20 again.
std::uint8_t take_seq();

// A port operation that failed: either its wait ran out, or the system reported a fault
// (then `text` is the system's description).
struct PortFault {
  bool timed_out = false;
  std::string text;
};

// One open serial port, owned by one device job; closed when destroyed. A
// default-constructed port refers to no device (the simulated MCF's placeholder).
class SerialPort {
public:
  SerialPort() = default;
  explicit SerialPort(
      int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(PORT_TIMEOUT_MS))
      : fd_(fd), timeout_(timeout) {}
  SerialPort(SerialPort &&other) noexcept
      : fd_(std::exchange(other.fd_, -1)), exclusive_(std::exchange(other.exclusive_, false)),
        timeout_(other.timeout_) {}
  SerialPort &operator=(SerialPort &&other) noexcept;
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;
  ~SerialPort();

  int fd() const { return fd_; }

  // Writes every byte, continuing after partial writes; each wait for the port to take
  // more is bounded by the port's timeout.
  std::expected<void, PortFault> write_all(std::string_view bytes);
  // Returns as soon as at least one byte is there (at most buffer.size()), waiting at most
  // the port's timeout. A line that hung up is a fault, not an empty read.
  std::expected<std::size_t, PortFault> read_some(std::span<char> buffer);
  // Throws away every byte that has arrived and not been read; gives how many the port
  // held (bytes still on their way into it are discarded without being counted).
  std::expected<std::size_t, PortFault> discard_input();

private:
  friend std::expected<SerialPort, std::string> open_serial_path(const std::string &path,
                                                                 std::uint32_t baud);
  void release();

  int fd_ = -1;
  // Set once this handle has put the terminal in exclusive mode, which it then lifts.
  bool exclusive_ = false;
  std::chrono::milliseconds timeout_{PORT_TIMEOUT_MS};
};

// Opens `path` raw at `baud` 8N1 for exclusive use, with nothing left to read from before;
// failures carry the system's text.
std::expected<SerialPort, std::string> open_serial_path(const std::string &path,
                                                        std::uint32_t baud);

// Opens the configured or detected port; DeviceNotConnected on failure. Restarts
// SEQ_COUNTER on success.
Result<SerialPort> open_port(const Config &config);
Result<SerialPort> open_port();

// The answer limit and the clock of an exchange; tests shorten the limit.
struct ExchangeTiming {
  std::chrono::milliseconds response_timeout = std::chrono::seconds(RESPONSE_TIMEOUT_SECS);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};
// The production limit (30 s) unless a test seam shortens it (hooks/time_seams.hpp).
const ExchangeTiming &default_exchange_timing();

Result<McfResponse> send_command(SerialPort &port, std::uint8_t cmd, std::string_view data,
                                 const ExchangeTiming &timing = default_exchange_timing());

// The real-port jobs' SendFn: send_command itself at the production limit, not a second
// operation.
inline constexpr auto send_serial = [](SerialPort &port, std::uint8_t cmd, std::string_view data) {
  return send_command(port, cmd, data);
};

} // namespace tarvelo::mcf
