#pragma once
// Checking and decoding MCF answer frames.

#include "records/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Runs the answer checks in order; the first that fails gives a Serial error with its text.
Result<McfResponse> parse_response(std::string_view bytes);

// Describes the first UTF-8 fault of `bytes` ("invalid utf-8 sequence of N bytes from index
// I" or "incomplete utf-8 byte sequence from index I"), or nothing when the bytes are valid.
std::optional<std::string> describe_utf8_fault(std::string_view bytes);

} // namespace tarvelo::mcf
