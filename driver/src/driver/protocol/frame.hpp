#pragma once
// Request frames of the MCF line protocol and their check sum.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t BRK = 0x04;
inline constexpr std::uint8_t AMB = 0x05;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;
inline constexpr std::uint8_t LEN_OFFSET = 0x24;

// The wrapping 16-bit sum of the bytes.
std::uint16_t bcc_sum(std::string_view bytes);

// Appends the four characters in which a check sum travels, most significant nibble first.
void append_bcc(std::string &frame, std::uint16_t sum);

// SOH LEN SEQ CMD DATA AMB BCC(4) ETX; DATA goes out exactly as given.
std::string build_request_frame(std::uint8_t seq, std::uint8_t cmd, std::string_view data);

} // namespace tarvelo::mcf
