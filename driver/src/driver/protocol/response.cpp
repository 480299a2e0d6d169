#include "driver/protocol/response.hpp"

#include "driver/protocol/escape.hpp"
#include "driver/protocol/frame.hpp"

#include <fmt/format.h>

namespace tarvelo::mcf {

namespace {

std::uint8_t byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

bool is_continuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

// Where the second byte of a sequence must lie; the narrower ranges after E0, ED, F0 and F4
// refuse overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_fits(std::uint8_t first, std::uint8_t second) {
  switch (first) {
  case 0xE0:
    return second >= 0xA0 && second <= 0xBF;
  case 0xED:
    return second >= 0x80 && second <= 0x9F;
  case 0xF0:
    return second >= 0x90 && second <= 0xBF;
  case 0xF4:
    return second >= 0x80 && second <= 0x8F;
  default:
    return is_continuation(second);
  }
}

std::size_t sequence_width(std::uint8_t first) {
  if (first < 0x80)
    return 1;
  if (first >= 0xC2 && first <= 0xDF)
    return 2;
  if (first >= 0xE0 && first <= 0xEF)
    return 3;
  if (first >= 0xF0 && first <= 0xF4)
    return 4;
  return 0;
}

} // namespace

std::optional<std::string> describe_utf8_fault(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const std::uint8_t first = byte_at(bytes, index);
    const std::size_t width = sequence_width(first);
    if (width == 1) {
      ++index;
      continue;
    }
    auto invalid = [&](std::size_t length) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, index);
    };
    if (width == 0)
      return invalid(1);
    // The fault's length is the maximal subpart: the bytes that still began a valid sequence.
    for (std::size_t offset = 1; offset < width; ++offset) {
      if (index + offset >= bytes.size())
        return fmt::format("incomplete utf-8 byte sequence from index {}", index);
      const std::uint8_t next = byte_at(bytes, index + offset);
      const bool fits = offset == 1 ? second_byte_fits(first, next) : is_continuation(next);
      if (!fits)
        return invalid(offset);
    }
    index += width;
  }
  return std::nullopt;
}

Result<McfResponse> parse_response(std::string_view bytes) {
  const std::size_t size = bytes.size();
  if (size < MIN_RESPONSE_LEN)
    return std::unexpected(
        DriverError::serial(fmt::format("Trame trop courte : {} octets (min 14)", size)));
  if (byte_at(bytes, 0) != SOH)
    return std::unexpected(
        DriverError::serial(fmt::format("SOH attendu, reçu : 0x{:02X}", byte_at(bytes, 0))));

  // A 0x04 inside DATA is taken as BRK: DATA is escaped text and never holds one.
  const std::size_t brk = bytes.substr(0, size - 1).find(static_cast<char>(BRK), 4);
  if (brk == std::string_view::npos)
    return std::unexpected(DriverError::serial("BRK (0x04) introuvable dans la trame"));
  if (size < brk + 13)
    return std::unexpected(DriverError::serial("Trame trop courte pour le bloc statut + BCC"));

  const std::size_t amb = brk + 7;
  if (byte_at(bytes, amb) != AMB)
    return std::unexpected(DriverError::serial(
        fmt::format("AMB (0x05) attendu en position {}, reçu 0x{:02X}", amb, byte_at(bytes, amb))));

  const std::uint16_t computed = bcc_sum(bytes.substr(1, amb));
  // Each character is taken as 0x30 + nibble without range checks; a stray character
  // yields a wider value, which then simply fails to match.
  std::uint32_t received = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t nibble = static_cast<std::uint8_t>(byte_at(bytes, amb + 1 + i) - 0x30);
    received |= static_cast<std::uint32_t>(nibble) << (12 - 4 * i);
  }
  if (received != computed)
    return std::unexpected(DriverError::serial(
        fmt::format("BCC invalide : attendu 0x{:04X}, reçu 0x{:04X}", computed, received)));

  const std::string_view data = bytes.substr(4, brk - 4);
  if (auto fault = describe_utf8_fault(data))
    return std::unexpected(DriverError::serial("Données DATA non-UTF8 : " + *fault));

  McfResponse response;
  response.data = unescape_field(data);
  for (std::size_t i = 0; i < response.status.size(); ++i)
    response.status[i] = byte_at(bytes, brk + 1 + i);
  response.seq = byte_at(bytes, 2);
  response.cmd = byte_at(bytes, 3);
  return response;
}

} // namespace tarvelo::mcf
