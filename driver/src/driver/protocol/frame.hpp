#pragma once
// Request frames of the MCF line protocol and their check sum.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::mcf {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t BRK = 0x04;
inline constexpr std::uint8_t AMB = 0x05;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;
inline constexpr std::uint8_t LEN_OFFSET = 0x24;

std::uint16_t bcc_sum(std::string_view bytes);
std::string build_request_frame(std::uint8_t seq, std::uint8_t cmd, std::string_view data);

} // namespace tarvelo::mcf
