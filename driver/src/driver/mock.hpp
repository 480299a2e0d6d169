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

extern std::atomic<std::uint32_t> MOCK_BILL_COUNTER;
extern std::atomic<std::uint32_t> MOCK_TOTAL_COUNTER;

std::string mock_timestamp();
McfResponse mock_send(std::uint8_t cmd, std::string_view data);
Result<McfResponse> send_simulated(SerialPort &port, std::uint8_t cmd, std::string_view data);

} // namespace tarvelo::mcf
