#pragma once
// Checking and decoding MCF answer frames.

#include "error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

inline constexpr std::size_t MIN_RESPONSE_LEN = 14;

struct McfResponse {
  std::string data; // unescaped DATA, valid UTF-8
  std::array<std::uint8_t, 6> status{};
  std::uint8_t seq = 0;
  std::uint8_t cmd = 0;
  bool operator==(const McfResponse &) const = default;
};

Result<McfResponse> parse_response(std::string_view bytes);

} // namespace tarvelo::mcf
