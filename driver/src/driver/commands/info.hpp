#pragma once
// The information queries: device information, transmission status, header lines.

#include "driver/protocol/send.hpp"
#include "records/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::mcf {

inline constexpr std::uint8_t CMD_DEVICE_INFO = 0xC1;
inline constexpr std::uint8_t CMD_SYNC_STATUS = 0xC2;
inline constexpr std::uint8_t CMD_TAXPAYER_LINE = 0x2B;

// McfInfo, the device information answer read, is one of the shared records.

// Cuts an answer's DATA at every comma: n commas give n + 1 fields.
std::vector<std::string_view> split_fields(std::string_view data);

Result<McfInfo> query_info(SerialPort &port, const SendFn &send);
Result<DeviceInfo> query_full_info(SerialPort &port, const SendFn &send);

} // namespace tarvelo::mcf
