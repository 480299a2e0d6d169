#pragma once
// The layer under the WebSocket layer. Left to itself, the WebSocket layer answers a close
// or a broken frame from the platform with a close frame of its own and then waits for the
// platform to drop TCP, bounds whole messages only (without saying how large the refused
// one was), and drops the messages already read with the read that fails. So every byte
// the platform sends is checked here first: bytes go up only as far as the first frame
// that ends the connection (a close, a broken header, text that is not UTF-8, a size over
// its limit), and the read after them fails at once with the reason, which the WebSocket
// layer passes on without writing anything. The messages before that frame go up whole.
//
// The layer also writes the opening request, byte for byte: the WebSocket layer's own
// request drops trailing blanks from header values, the bearer key's included.

#include "text/unicode.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tarvelo::cloud {

inline constexpr std::uint64_t MAX_MESSAGE_BYTES = 64ull << 20; // 67,108,864
inline constexpr std::uint64_t MAX_FRAME_BYTES = 16ull << 20;   // 16,777,216

// Follows the bytes that the server sends on one connection: first the answer to the
// opening request, then (after a 101 answer) the frames. It lets bytes through in order up
// to the first one that ends the connection, and then none.
class FrameGate {
public:
  explicit FrameGate(std::uint64_t max_message = MAX_MESSAGE_BYTES,
                     std::uint64_t max_frame = MAX_FRAME_BYTES)
      : max_message_(max_message), max_frame_(max_frame) {}

  // Takes the next bytes from the server and returns how many bytes may now go up, counted
  // from the first byte not let through yet: the bytes of a frame header wait until the
  // header is whole, so they may go up with a later call.
  std::size_t feed(std::span<const unsigned char> bytes);

  // Why the bytes stopped: websocket::error::closed for a close frame, the WebSocket
  // layer's own error for a broken frame or text that is not UTF-8, space_limit_error()
  // for a size over its limit.
  const std::optional<boost::system::error_code> &stop() const { return stop_; }

  // "Message too long: {size} > {limit}" for the first frame or message over its limit.
  const std::optional<std::string> &violation() const { return violation_; }

private:
  enum class Phase { StatusLine, Headers, FrameHeader, Payload, Passive };
  void take_header_byte(unsigned char byte);
  bool take_frame_header();
  std::size_t take_payload(std::span<const unsigned char> bytes);
  void end_frame();
  bool stop_with(boost::system::error_code ec) {
    stop_ = ec;
    return false;
  }

  std::uint64_t max_message_;
  std::uint64_t max_frame_;
  Phase phase_ = Phase::StatusLine;
  std::string status_line_;
  unsigned header_tail_ = 0; // how much of "\r\n\r\n" has just been seen
  unsigned char frame_head_[14] = {};
  std::size_t head_have_ = 0;
  bool fin_ = false;
  std::uint64_t payload_left_ = 0;
  bool in_message_ = false;   // a data message waits for its continuation frames
  bool text_message_ = false; // ... and it is text, checked as UTF-8
  bool control_frame_ = false;
  std::uint64_t message_size_ = 0;
  // The text message's UTF-8 so far, checked as its bytes pass.
  text::Utf8Checker utf8_;
  std::optional<boost::system::error_code> stop_;
  std::optional<std::string> violation_;
};

// The error of a read refused for its size; its message is "Message too long".
boost::system::error_code space_limit_error();
bool is_space_limit_error(const boost::system::error_code &ec);

// The stream layer that puts a FrameGate on what is read through it and writes the opening
// request it is given.
template <class Next> class GatedStream {
public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatedStream(Args &&...args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next &next_layer() noexcept { return next_; }
  const FrameGate &gate() const noexcept { return gate_; }

  // Called each time the WebSocket layer asks for more bytes: whatever it wrote from inside
  // its read (a pong) is over by then.
  void on_read_request(std::function<void()> hook) { read_hook_ = std::move(hook); }

  // The opening request goes out as these bytes; what the WebSocket layer writes until it
  // reads the answer (its own serialization of the request) is taken and dropped.
  void write_request_instead(std::string request) {
    request_ = std::move(request);
    replacing_ = true;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers &buffers, Token &&token) {
    // The replacement holds on the layer writing its request before its first read. A read
    // that comes first fails the opening instead, and what the layer writes afterwards (its
    // own serialization) is still dropped: no request goes out at all.
    if (replacing_ && !request_.empty() && !wire_error_) {
      request_.clear();
      wire_error_ = boost::asio::error::operation_not_supported;
    } else {
      replacing_ = false;
    }
    if (read_hook_)
      read_hook_();
    enum class Step { Start, Read, Done };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = Step::Start](auto &self, boost::system::error_code ec = {},
                                            std::size_t n = 0) mutable {
          switch (step) {
          case Step::Start:
            if (cleared_ == 0 && !gate_.stop() && !wire_error_ &&
                boost::asio::buffer_size(buffers) != 0) {
              step = Step::Read;
              read_more(std::move(self));
              return;
            }
            step = Step::Done;
            boost::asio::post(get_executor(), std::move(self));
            return;
          case Step::Read:
            take_read(ec, n);
            if (cleared_ == 0 && !gate_.stop() && !wire_error_) {
              read_more(std::move(self)); // only part of a frame header so far
              return;
            }
            step = Step::Done;
            [[fallthrough]];
          case Step::Done:
            hand_up(self, buffers);
            return;
          }
        },
        token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers &buffers, Token &&token) {
    enum class Step { Start, Passed, Replaced };
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = Step::Start](auto &self, boost::system::error_code ec = {},
                                            std::size_t n = 0) mutable {
          switch (step) {
          case Step::Start:
            if (!replacing_) {
              step = Step::Passed;
              next_.async_write_some(buffers, std::move(self));
              return;
            }
            step = Step::Replaced;
            if (!request_.empty()) {
              boost::asio::async_write(next_, boost::asio::buffer(request_), std::move(self));
              return;
            }
            boost::asio::post(get_executor(), std::move(self));
            return;
          case Step::Passed:
            self.complete(ec, n);
            return;
          case Step::Replaced:
            request_.clear();
            self.complete(ec, ec ? 0 : boost::asio::buffer_size(buffers));
            return;
          }
        },
        token, next_);
  }

private:
  static constexpr std::size_t READ_CHUNK = 64 * 1024;

  template <class Self> void read_more(Self &&self) {
    next_.async_read_some(inbox_.prepare(READ_CHUNK), std::forward<Self>(self));
  }

  void take_read(const boost::system::error_code &ec, std::size_t n) {
    inbox_.commit(n);
    const auto *first =
        static_cast<const unsigned char *>(inbox_.data().data()) + inbox_.size() - n;
    cleared_ += gate_.feed({first, n});
    if (ec)
      wire_error_ = ec;
  }

  // The bytes let through first; once they are all up, the reason they stopped, or the
  // wire's own error.
  template <class Self, class MutableBuffers>
  void hand_up(Self &self, const MutableBuffers &buffers) {
    if (cleared_ != 0 || boost::asio::buffer_size(buffers) == 0) {
      const std::size_t n =
          boost::asio::buffer_copy(buffers, boost::asio::buffer(inbox_.data().data(), cleared_));
      inbox_.consume(n);
      cleared_ -= n;
      self.complete({}, n);
      return;
    }
    self.complete(gate_.stop() ? *gate_.stop() : *wire_error_, 0);
  }

  Next next_;
  FrameGate gate_;
  boost::beast::flat_buffer inbox_; // read from the wire, not yet handed up
  std::size_t cleared_ = 0;         // how many of the inbox's first bytes may go up
  std::optional<boost::system::error_code> wire_error_;
  std::string request_;
  bool replacing_ = false;
  std::function<void()> read_hook_;
};

// The WebSocket layer closes its transport through these when it fails the connection
// itself. The gate leaves it no such case, but should one be found, the socket is closed at
// once instead of waiting for the platform to end TCP (or TLS) first.
template <class Next>
void teardown(boost::beast::role_type, GatedStream<Next> &stream, boost::system::error_code &ec) {
  boost::beast::get_lowest_layer(stream).close(ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type, GatedStream<Next> &stream, Handler &&handler) {
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(stream).close(ec);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

} // namespace tarvelo::cloud
