#pragma once
// Answer frames as an MCF sends them, for every test and benchmark that plays the device.

#include "driver/protocol/frame.hpp"
#include "driver/protocol/response.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

// Readable failures for whole decoded answers (found by argument lookup).
inline void PrintTo(const Result<McfResponse> &result, std::ostream *out) {
  if (!result) {
    *out << result.error().to_string();
    return;
  }
  *out << fmt::format("data {:?} status {::02X} seq 0x{:02X} cmd 0x{:02X}", result->data,
                      result->status, result->seq, result->cmd);
}

} // namespace tarvelo::mcf

namespace tarvelo::mcf::testing {

inline constexpr std::array<std::uint8_t, 6> SOME_STATUS{0x80, 0x80, 0x88, 0x80, 0x86, 0x9A};

// SOH LEN SEQ CMD DATA BRK STATUS AMB BCC ETX, with a correct check sum.
inline std::string answer_frame(std::uint8_t seq, std::uint8_t cmd, std::string_view data,
                                std::array<std::uint8_t, 6> status = SOME_STATUS) {
  std::string frame;
  frame.push_back(static_cast<char>(SOH));
  frame.push_back(static_cast<char>(static_cast<std::uint8_t>(0x2B + data.size())));
  frame.push_back(static_cast<char>(seq));
  frame.push_back(static_cast<char>(cmd));
  frame.append(data);
  frame.push_back(static_cast<char>(BRK));
  for (std::uint8_t byte : status)
    frame.push_back(static_cast<char>(byte));
  frame.push_back(static_cast<char>(AMB));
  append_bcc(frame, bcc_sum(std::string_view(frame).substr(1)));
  frame.push_back(static_cast<char>(ETX));
  return frame;
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values)
    out.push_back(static_cast<char>(value));
  return out;
}

} // namespace tarvelo::mcf::testing
