#pragma once
// The serial transport: an exclusively opened port and one command exchange over it.

#include "driver/protocol/response.hpp"
#include "error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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

// Sequence number of the next exchange, process-wide.
extern std::atomic<std::uint8_t> SEQ_COUNTER;

// One open serial port, owned by one device job; closed when destroyed. A
// default-constructed port refers to no device (the simulated MCF's placeholder).
class SerialPort {
public:
  SerialPort() = default;
  explicit SerialPort(int fd) : fd_(fd) {}
  SerialPort(SerialPort &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SerialPort &operator=(SerialPort &&other) noexcept;
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;
  ~SerialPort();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

// Opens `path` raw at `baud` 8N1, exclusive; failures carry the system's text.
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
const ExchangeTiming &default_exchange_timing();

Result<McfResponse> send_command(SerialPort &port, std::uint8_t cmd, std::string_view data,
                                 const ExchangeTiming &timing = default_exchange_timing());

// The send-one-command operation handed to the command sequences.
using SendFn = std::function<Result<McfResponse>(SerialPort &, std::uint8_t, std::string_view)>;

Result<McfResponse> send_serial(SerialPort &port, std::uint8_t cmd, std::string_view data);

} // namespace tarvelo::mcf
