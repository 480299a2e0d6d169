#include "driver/protocol/frame.hpp"

namespace tarvelo::mcf {

std::uint16_t bcc_sum(std::string_view bytes) {
  std::uint16_t sum = 0;
  for (char byte : bytes)
    sum = static_cast<std::uint16_t>(sum + static_cast<std::uint8_t>(byte));
  return sum;
}

void append_bcc(std::string &frame, std::uint16_t sum) {
  // The MCF sends each nibble as 0x30 + nibble, so 10..15 travel as ":" to "?", not "A".."F".
  for (int shift = 12; shift >= 0; shift -= 4)
    frame.push_back(static_cast<char>(0x30 + ((sum >> shift) & 0x0F)));
}

std::string build_request_frame(std::uint8_t seq, std::uint8_t cmd, std::string_view data) {
  std::string frame;
  frame.reserve(data.size() + 10);
  frame.push_back(static_cast<char>(SOH));
  // LEN is kept to 8 bits: long DATA makes it wrap round, which the MCF's format allows.
  frame.push_back(static_cast<char>(static_cast<std::uint8_t>(data.size() + LEN_OFFSET)));
  frame.push_back(static_cast<char>(seq));
  frame.push_back(static_cast<char>(cmd));
  frame.append(data);
  frame.push_back(static_cast<char>(AMB));
  append_bcc(frame, bcc_sum(std::string_view(frame).substr(1)));
  frame.push_back(static_cast<char>(ETX));
  return frame;
}

} // namespace tarvelo::mcf
