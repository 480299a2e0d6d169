#pragma once
// Size limits on what the cloud platform sends. The WebSocket layer bounds whole messages
// only and does not say how large the refused one was, so the incoming byte stream is
// metered below it: the meter follows the frame headers and names the first frame or
// message that goes over its limit, with its size.

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tarvelo::cloud {

inline constexpr std::uint64_t MAX_MESSAGE_BYTES = 64ull << 20; // 67,108,864
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16ull << 20;   // 16,777,216

// Follows the bytes that the server sends on one connection: first the answer to the
// opening request, then (after a 101 answer) the frames.
class FrameMeter {
public:
  explicit FrameMeter(std::uint64_t max_message = MAX_MESSAGE_BYTES,
                      std::uint64_t max_frame = MAX_FRAME_BYTES)
      : max_message_(max_message), max_frame_(max_frame) {}

  void feed(std::span<const unsigned char> bytes);

  // "Message too long: {size} > {limit}" for the first frame or message over its limit.
  const std::optional<std::string> &violation() const { return violation_; }

private:
  enum class Phase { StatusLine, Headers, FrameHeader, Payload, Passive };
  void take_header_byte(unsigned char byte);
  void start_frame();

  std::uint64_t max_message_;
  std::uint64_t max_frame_;
  Phase phase_ = Phase::StatusLine;
  std::string status_line_;
  unsigned header_tail_ = 0; // how much of "\r\n\r\n" has just been seen
  unsigned char frame_head_[14] = {};
  std::size_t head_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;
  std::optional<std::string> violation_;
};

// The error of a read refused by the meter; its message is the meter's text.
boost::system::error_code space_limit_error();
bool is_space_limit_error(const boost::system::error_code &ec);

// A stream layer that meters what is read through it. Violations are recorded from the
// first byte but only reported once `arm` is called (after the opening handshake), so a
// refused handshake keeps its own error.
template <class Next> class MeteredStream {
public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit MeteredStream(Args &&...args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next &next_layer() noexcept { return next_; }
  const FrameMeter &meter() const noexcept { return meter_; }
  void arm() noexcept { armed_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers &buffers, Token &&token) {
    enum class Step { Start, Read, Refuse };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = Step::Start](auto &self, boost::system::error_code ec = {},
                                            std::size_t n = 0) mutable {
          switch (step) {
          case Step::Start:
            if (refusing()) {
              step = Step::Refuse;
              boost::asio::post(get_executor(), std::move(self));
              return;
            }
            step = Step::Read;
            next_.async_read_some(buffers, std::move(self));
            return;
          case Step::Read: {
            std::size_t left = n;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
              if (left == 0)
                break;
              const std::size_t take = std::min(left, buffer.size());
              meter_.feed({static_cast<const unsigned char *>(buffer.data()), take});
              left -= take;
            }
            if (!ec && refusing())
              ec = space_limit_error();
            self.complete(ec, n);
            return;
          }
          case Step::Refuse:
            self.complete(space_limit_error(), 0);
            return;
          }
        },
        token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers &buffers, Token &&token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

private:
  bool refusing() const { return armed_ && meter_.violation().has_value(); }

  Next next_;
  FrameMeter meter_;
  bool armed_ = false;
};

// The WebSocket layer closes its transport through these; they pass to the layer below.
template <class Next>
void teardown(boost::beast::role_type role, MeteredStream<Next> &stream,
              boost::system::error_code &ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, MeteredStream<Next> &stream, Handler &&handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

} // namespace tarvelo::cloud
