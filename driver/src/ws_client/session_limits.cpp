#include "ws_client/session_limits.hpp"

#include <fmt/format.h>

namespace tarvelo::cloud {
namespace {

class SpaceLimitCategory final : public boost::system::error_category {
public:
  const char *name() const noexcept override { return "tarvelo.space_limit"; }
  std::string message(int) const override { return "Message too long"; }
};

const SpaceLimitCategory &space_limit_category() {
  static const SpaceLimitCategory category;
  return category;
}

} // namespace

boost::system::error_code space_limit_error() { return {1, space_limit_category()}; }

bool is_space_limit_error(const boost::system::error_code &ec) {
  return &ec.category() == &space_limit_category();
}

void FrameMeter::feed(std::span<const unsigned char> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && phase_ != Phase::Passive && !violation_) {
    switch (phase_) {
    case Phase::StatusLine:
    case Phase::Headers:
      take_header_byte(bytes[i++]);
      break;
    case Phase::FrameHeader:
      frame_head_[head_have_++] = bytes[i++];
      start_frame();
      break;
    case Phase::Payload: {
      const std::uint64_t take = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
      i += static_cast<std::size_t>(take);
      payload_left_ -= take;
      if (payload_left_ == 0)
        phase_ = Phase::FrameHeader;
      break;
    }
    case Phase::Passive:
      break;
    }
  }
}

void FrameMeter::take_header_byte(unsigned char byte) {
  if (phase_ == Phase::StatusLine) {
    if (byte == '\n') {
      phase_ = Phase::Headers;
      header_tail_ = 2; // the status line's own "\r\n"
      return;
    }
    if (status_line_.size() < 64)
      status_line_.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char END[] = "\r\n\r\n";
  if (byte == static_cast<unsigned char>(END[header_tail_]))
    ++header_tail_;
  else
    header_tail_ = byte == '\r' ? 1 : 0;
  if (header_tail_ < 4)
    return;
  // Only a switch of protocols is followed by frames; any other answer ends the connection.
  phase_ = status_line_.starts_with("HTTP/1.1 101") ? Phase::FrameHeader : Phase::Passive;
}

void FrameMeter::start_frame() {
  if (head_have_ < 2)
    return;
  const unsigned char length7 = frame_head_[1] & 0x7F;
  const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  const std::size_t mask_bytes = (frame_head_[1] & 0x80) ? 4 : 0;
  if (head_have_ < 2 + length_bytes + mask_bytes)
    return;
  std::uint64_t length = length7;
  if (length_bytes != 0) {
    length = 0;
    for (std::size_t k = 0; k < length_bytes; ++k)
      length = (length << 8) | frame_head_[2 + k];
  }
  head_have_ = 0;
  const unsigned char opcode = frame_head_[0] & 0x0F;
  const bool fin = (frame_head_[0] & 0x80) != 0;
  if (length > max_frame_) {
    violation_ = fmt::format("Message too long: {} > {}", length, max_frame_);
    return;
  }
  // Control frames (opcode 8 and above) may stand between the fragments of a message.
  if (opcode < 0x8) {
    if (length > max_message_ - std::min(message_size_, max_message_)) {
      violation_ = fmt::format("Message too long: {} > {}", message_size_ + length, max_message_);
      return;
    }
    message_size_ = fin ? 0 : message_size_ + length;
  }
  payload_left_ = length;
  phase_ = length == 0 ? Phase::FrameHeader : Phase::Payload;
}

} // namespace tarvelo::cloud
