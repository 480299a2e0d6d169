#include "server/connection.hpp"

#include "hooks/hooks.hpp"
#include "runtime/delivery.hpp"
#include "server/connection_limits.hpp"
#include "server/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view CONTINUE_100 = "HTTP/1.1 100 Continue\r\n\r\n";
// The most that one read asks of the socket, as Beast's own reads do.
constexpr std::size_t READ_SIZE_LIMIT = 64 * 1024;

asio::awaitable<bool> write_all(tcp::socket &stream, ClientWaits &waits, std::string_view bytes) {
  waits.start(deadlines().write);
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  co_return !error && !waits.expired();
}

asio::awaitable<bool> send(tcp::socket &stream, ClientWaits &waits, const Response &response,
                           std::string &out) {
  serialize_response(response, out);
  co_return co_await write_all(stream, waits, out);
}

// Ends the connection after an answer to a request whose rest was never read. Closing at
// once, with the peer's bytes unread, would send a reset, and the reset can reach the peer
// before it has read the answer; so the sending side is shut first and the rest is read
// and dropped, until the peer closes or for a bounded time.
asio::awaitable<void> close_after_unread_rest(tcp::socket &stream, ClientWaits &waits) {
  beast::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  waits.start(deadlines().drain);
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error)
      co_return;
  }
}

// The answer to a request that could not be framed; it reaches no route.
asio::awaitable<void> refuse_unframed(tcp::socket &stream, ClientWaits &waits, const App &app,
                                      const RequestFramer &framer) {
  Response response = co_await app.refuse(framer.refused_request(), framer.refusal());
  response.keep_alive(false);
  std::string out;
  if (co_await send(stream, waits, response, out))
    co_await close_after_unread_rest(stream, waits);
}

std::string_view unused_bytes(const beast::flat_buffer &buffer) {
  const auto data = buffer.cdata();
  return {static_cast<const char *>(data.data()), data.size()};
}

// Reads until the framer has the next request, a refusal, or nothing left to wait for. The
// head must be complete within the wait already started; each body read has its own.
// A body is refused unread, before a byte of it is taken, when its announced length does
// not fit in what bodies may hold; a chunked one as soon as its growth does not.
asio::awaitable<FrameOutcome> read_request(tcp::socket &stream, beast::flat_buffer &buffer,
                                           RequestFramer &framer, ClientWaits &waits,
                                           BodyShare &share) {
  bool peer_done = false;
  bool in_body = false;
  for (;;) {
    const FrameStep step = framer.feed(unused_bytes(buffer), peer_done);
    buffer.consume(step.used);
    if (step.outcome == FrameOutcome::BodyNext) {
      in_body = true;
      if (!share.grow_to(framer.content_length().value_or(0))) {
        framer.abandon_body(BodyFailure{BodyFailure::Kind::Busy, {}});
        co_return FrameOutcome::Complete;
      }
      if (framer.expects_continue() && !co_await write_all(stream, waits, CONTINUE_100))
        co_return FrameOutcome::Dropped;
      continue;
    }
    if (step.outcome != FrameOutcome::NeedMore)
      co_return step.outcome;
    if (in_body && !share.grow_to(framer.body_capacity())) {
      framer.abandon_body(BodyFailure{BodyFailure::Kind::Busy, {}});
      co_return FrameOutcome::Complete;
    }
    if (in_body)
      waits.start(deadlines().body_read);
    auto [error, read] = co_await stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, READ_SIZE_LIMIT)), use_tuple);
    if (waits.expired())
      co_return FrameOutcome::Dropped;
    if (error == asio::error::eof)
      peer_done = true;
    else if (error)
      co_return FrameOutcome::Dropped; // the peer is gone: nobody is left to answer
    buffer.commit(read);
  }
}

// The requests of one connection, one after the other: read, handle, answer.
asio::awaitable<void> serve_requests(tcp::socket &stream, ClientWaits &waits, const App &app,
                                     rt::DeliveryWatch &delivery) {
  beast::flat_buffer buffer;
  RequestFramer framer;
  std::string out; // the bytes of the last answer, reused
  for (std::chrono::milliseconds wait = deadlines().head;; wait = deadlines().idle) {
    delivery.check(false);
    BodyShare share; // held until the request is answered
    waits.start(wait);
    const FrameOutcome outcome = co_await read_request(stream, buffer, framer, waits, share);
    waits.stop();
    if (outcome == FrameOutcome::Dropped)
      co_return;
    if (outcome == FrameOutcome::Refused) {
      co_await refuse_unframed(stream, waits, app, framer);
      co_return;
    }
    FramedRequest framed = framer.take();

    Response response = co_await app.serve(framed.request);
    response.version(framed.version);
    response.keep_alive(framed.keep_alive);
    auto &on_undelivered = framed.request.on_undelivered;
    const auto before = on_undelivered ? delivery.before_write() : rt::DeliveryWatch::Before{};
    const bool sent = co_await send(stream, waits, response, out);
    if (on_undelivered)
      delivery.after_write(before, sent, std::move(on_undelivered));
    if (!sent)
      co_return;
    if (framed.keep_alive)
      continue;
    if (framed.request.body_failure) {
      co_await close_after_unread_rest(stream, waits);
    } else {
      beast::error_code ignored;
      stream.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return;
  }
}
} // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const App> app) {
  tcp::socket stream(std::move(socket));
  ClientWaits waits(stream);
  // A half-closed client still reads what it is sent: only its TCP's acknowledgement tells.
  rt::DeliveryWatch delivery([&stream] { return stream.is_open() ? stream.native_handle() : -1; },
                             {});
  co_await serve_requests(stream, waits, *app, delivery);
  co_await rt::settle_then_end(delivery, hooks::duration("DELIVERY_WAIT", rt::DELIVERY_WAIT_LIMIT));
}

} // namespace tarvelo::server
