#include "driver/protocol/response.hpp"

#include "driver/protocol/escape.hpp"
#include "driver/protocol/frame.hpp"
#include "text/unicode.hpp"

#include <fmt/format.h>

namespace tarvelo::mcf {

namespace {

std::uint8_t byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

} // namespace

std::optional<std::string> describe_utf8_fault(std::string_view bytes) {
  const auto fault = text::first_utf8_fault(bytes);
  if (!fault)
    return std::nullopt;
  if (fault->fault.incomplete)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  // The fault's length is the maximal subpart: the bytes that still began a valid sequence.
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->fault.subpart(),
                     fault->index);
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
