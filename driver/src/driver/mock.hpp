#pragma once
// The simulated MCF: fixed answers, two process-wide counters, the local time.

#include "driver/serial.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

inline constexpr const char *MOCK_NIM = "XX01000001-1";
inline constexpr const char *MOCK_IFU = "0000000000001";
inline constexpr int MOCK_DELAY_MS = 10;
// A reserved example domain, short enough for the device's 16-character field.
inline constexpr const char *MOCK_EMAIL = "test@example.com";

extern std::atomic<std::uint32_t> MOCK_BILL_COUNTER;
extern std::atomic<std::uint32_t> MOCK_TOTAL_COUNTER;

// The local time as the 14 digits "%Y%m%d%H%M%S".
std::string mock_timestamp();
void log_mock_unknown_command(std::uint8_t cmd);
McfResponse mock_send(std::uint8_t cmd, std::string_view data);
Result<McfResponse> send_simulated(SerialPort &port, std::uint8_t cmd, std::string_view data);

} // namespace tarvelo::mcf
