#include "ws_client/session_limits.hpp"

#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

namespace tarvelo::cloud {
namespace {

namespace websocket = boost::beast::websocket;

class SpaceLimitCategory final : public boost::system::error_category {
public:
  const char *name() const noexcept override { return "tarvelo.space_limit"; }
  std::string message(int) const override { return "Message too long"; }
};

const SpaceLimitCategory &space_limit_category() {
  static const SpaceLimitCategory category;
  return category;
}

constexpr unsigned char OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8,
                        OP_PING = 0x9, OP_PONG = 0xA;

} // namespace

boost::system::error_code space_limit_error() { return {1, space_limit_category()}; }

bool is_space_limit_error(const boost::system::error_code &ec) {
  return &ec.category() == &space_limit_category();
}

std::size_t FrameGate::feed(std::span<const unsigned char> bytes) {
  std::size_t cleared = 0;
  std::size_t i = 0;
  while (i < bytes.size() && !stop_) {
    switch (phase_) {
    case Phase::StatusLine:
    case Phase::Headers:
      take_header_byte(bytes[i++]);
      ++cleared;
      break;
    case Phase::Passive:
      cleared += bytes.size() - i;
      i = bytes.size();
      break;
    case Phase::FrameHeader:
      frame_head_[head_have_++] = bytes[i++];
      if (take_frame_header()) {
        cleared += head_have_;
        head_have_ = 0;
        if (payload_left_ == 0)
          end_frame();
      }
      break;
    case Phase::Payload: {
      const std::size_t passed = take_payload(bytes.subspan(i));
      cleared += passed;
      i += passed;
      break;
    }
    }
  }
  return cleared;
}

void FrameGate::take_header_byte(unsigned char byte) {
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

// Whether the header read so far is whole and lets its frame through. The checks are the
// WebSocket layer's own, in its order, so that it never meets a header it would refuse
// itself (with a close frame of its own).
bool FrameGate::take_frame_header() {
  if (head_have_ == 2) {
    const unsigned char opcode = frame_head_[0] & 0x0F;
    const bool reserved_bits = (frame_head_[0] & 0x70) != 0;
    const bool fin = (frame_head_[0] & 0x80) != 0;
    const unsigned char length7 = frame_head_[1] & 0x7F;
    if (opcode == OP_TEXT || opcode == OP_BINARY) {
      if (in_message_)
        return stop_with(websocket::error::bad_data_frame);
    } else if (opcode == OP_CONTINUATION) {
      if (!in_message_)
        return stop_with(websocket::error::bad_continuation);
    } else {
      if (opcode != OP_CLOSE && opcode != OP_PING && opcode != OP_PONG)
        return stop_with(websocket::error::bad_opcode);
      if (!fin)
        return stop_with(websocket::error::bad_control_fragment);
      if (length7 > 125)
        return stop_with(websocket::error::bad_control_size);
    }
    if (reserved_bits) // no extension is ever agreed on
      return stop_with(websocket::error::bad_reserved_bits);
    if ((frame_head_[1] & 0x80) != 0) // a server never masks
      return stop_with(websocket::error::bad_masked_frame);
    // The close needs nothing more: its code and reason are not looked at.
    if (opcode == OP_CLOSE)
      return stop_with(websocket::error::closed);
  }
  const unsigned char length7 = frame_head_[1] & 0x7F;
  const std::size_t length_bytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  if (head_have_ < 2 + length_bytes)
    return false;
  std::uint64_t length = length7;
  if (length_bytes != 0) {
    length = 0;
    for (std::size_t k = 0; k < length_bytes; ++k)
      length = (length << 8) | frame_head_[2 + k];
    if (length < (length_bytes == 2 ? 126u : 65536u))
      return stop_with(websocket::error::bad_size);
  }
  const unsigned char opcode = frame_head_[0] & 0x0F;
  fin_ = (frame_head_[0] & 0x80) != 0;
  control_frame_ = opcode >= OP_CLOSE;
  if (length > max_frame_) {
    violation_ = fmt::format("Message too long: {} > {}", length, max_frame_);
    return stop_with(space_limit_error());
  }
  // Control frames may stand between the fragments of a message.
  if (!control_frame_) {
    if (length > max_message_ - std::min(message_size_, max_message_)) {
      violation_ = fmt::format("Message too long: {} > {}", message_size_ + length, max_message_);
      return stop_with(space_limit_error());
    }
    if (opcode != OP_CONTINUATION)
      text_message_ = opcode == OP_TEXT;
    message_size_ += length;
    in_message_ = true;
  }
  payload_left_ = length;
  // A last fragment without payload still ends its text: the text must not stop inside a
  // character.
  if (length == 0 && fin_ && !control_frame_ && text_message_ && !utf8_.at_boundary())
    return stop_with(websocket::error::bad_frame_payload);
  phase_ = length == 0 ? Phase::FrameHeader : Phase::Payload;
  return true;
}

std::size_t FrameGate::take_payload(std::span<const unsigned char> bytes) {
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
  std::size_t passed = take;
  if (!control_frame_ && text_message_) {
    const bool ends_message = fin_ && take == payload_left_;
    for (passed = 0; passed < take; ++passed) {
      const bool last = ends_message && passed + 1 == take;
      if (!utf8_.take(bytes[passed]) || (last && !utf8_.at_boundary())) {
        stop_with(websocket::error::bad_frame_payload);
        break;
      }
    }
  }
  payload_left_ -= passed;
  if (payload_left_ == 0 && !stop_)
    end_frame();
  return passed;
}

void FrameGate::end_frame() {
  phase_ = Phase::FrameHeader;
  if (!control_frame_ && fin_) {
    in_message_ = false;
    text_message_ = false;
    message_size_ = 0;
  }
}

} // namespace tarvelo::cloud
