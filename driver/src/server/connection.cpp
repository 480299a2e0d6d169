#include "server/connection.hpp"

#include "hooks/time_seams.hpp"
#include "runtime/delivery.hpp"
#include "server/connection_limits.hpp"
#include "server/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>

#include <algorithm>
#include <array>
#include <charconv>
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
// The read buffer an idle connection keeps: a few ordinary heads.
constexpr std::size_t IDLE_BUFFER_KEPT_BYTES = 16 * 1024;
// A read buffer up to this size is not charged to the connection's share, so that a
// budget full of bodies still lets an ordinary head be read and its body be refused with
// its own answer. Bounded with the connections: a few MiB at the cap.
constexpr std::size_t UNCHARGED_BUFFER_BYTES = 4 * 1024;

std::size_t charged(const beast::flat_buffer &buffer) {
  return buffer.capacity() > UNCHARGED_BUFFER_BYTES ? buffer.capacity() - UNCHARGED_BUFFER_BYTES
                                                    : 0;
}

// Writes at once what the socket takes without waiting, which is the whole of most
// answers; only a rest, if any, is awaited, under the write deadline. The socket is in
// non-blocking mode, so that the first write never holds the worker.
template <class Buffers>
asio::awaitable<bool> write_pieces(tcp::socket &stream, ClientWaits &waits, const Buffers &pieces) {
  beast::error_code error;
  const std::size_t written = stream.write_some(pieces, error);
  if (error && error != asio::error::would_block)
    co_return false;
  beast::buffers_suffix<Buffers> rest(pieces);
  rest.consume(written);
  if (beast::buffer_bytes(rest) == 0)
    co_return true;
  waits.start(deadlines().write);
  auto [rest_error, ignored] = co_await asio::async_write(stream, rest, use_tuple);
  co_return !rest_error && !waits.expired();
}

asio::awaitable<bool> write_all(tcp::socket &stream, ClientWaits &waits, std::string_view bytes) {
  co_return co_await write_pieces(stream, waits, asio::const_buffer(bytes.data(), bytes.size()));
}

asio::awaitable<bool> send(tcp::socket &stream, ClientWaits &waits, const Response &response,
                           std::string &out) {
  serialize_response(response, out);
  co_return co_await write_all(stream, waits, out);
}

// The end of a fixed answer's head: the field that Beast's keep_alive() would add to a
// response of this version, and the blank line.
std::string_view head_end(unsigned version, bool keep_alive) {
  if (version == 10)
    return keep_alive ? "Connection: keep-alive\r\n\r\n" : "\r\n";
  return keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
}

// An answer as its bytes: a fixed one from its pieces, in one gathered write; any other
// through its response, given this connection's version and keep-alive.
asio::awaitable<bool> send_answer(tcp::socket &stream, ClientWaits &waits, Exchange &exchange,
                                  const std::string &fixed_body, unsigned version, bool keep_alive,
                                  std::string &out) {
  if (!exchange.fixed) {
    Response &response = exchange.answer.response;
    response.version(version);
    response.keep_alive(keep_alive);
    co_return co_await send(stream, waits, response, out);
  }
  static constexpr std::string_view HTTP_10 = "HTTP/1.0 ";
  static constexpr std::string_view HTTP_11 = "HTTP/1.1 ";
  // The status line and the fields up to the length's value, one text per version.
  static const std::string head_10 = std::string(HTTP_10) + std::string(FIXED_ANSWER_HEAD);
  static const std::string head_11 = std::string(HTTP_11) + std::string(FIXED_ANSWER_HEAD);
  std::array<char, 24> length;
  const auto [end, ignored] =
      std::to_chars(length.data(), length.data() + length.size() - 2, fixed_body.size());
  char *const length_end = std::copy_n("\r\n", 2, end);
  const std::array<asio::const_buffer, 5> pieces{
      asio::buffer(version == 10 ? head_10 : head_11),
      asio::buffer(length.data(), static_cast<std::size_t>(length_end - length.data())),
      asio::buffer(exchange.cors_lines),
      asio::buffer(head_end(version, keep_alive)),
      asio::buffer(exchange.head ? std::string_view() : std::string_view(fixed_body)),
  };
  co_return co_await write_pieces(stream, waits, pieces);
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
                                      const RequestFramer &framer, http::status status) {
  const Request &head = framer.refused_request();
  Exchange exchange;
  app.open_refusal(exchange, head, status);
  app.close(exchange, head);
  Response &response = exchange.answer.response;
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
// head must be complete within the wait already started; the body within its own deadline,
// from the end of the head. What is read is charged to the connection's share as it
// arrives; a body that does not fit in what requests may hold is refused (503) as soon as
// its growth does not, a head by closing with a 503.
asio::awaitable<FrameOutcome> read_request(tcp::socket &stream, beast::flat_buffer &buffer,
                                           RequestFramer &framer, ClientWaits &waits,
                                           MemoryShare &share, bool &no_room) {
  bool peer_done = false;
  bool in_body = false;
  for (;;) {
    const FrameStep step = framer.feed(unused_bytes(buffer), peer_done);
    buffer.consume(step.used);
    if (step.outcome == FrameOutcome::BodyNext) {
      in_body = true;
      if (framer.expects_continue() && !co_await write_all(stream, waits, CONTINUE_100))
        co_return FrameOutcome::Dropped;
      waits.start(deadlines().body);
      continue;
    }
    if (step.outcome != FrameOutcome::NeedMore)
      co_return step.outcome;
    const auto space = buffer.prepare(beast::read_size(buffer, READ_SIZE_LIMIT));
    // Charged before the read for what the body may grow to with it, and with the bytes
    // still waiting in the buffer.
    const std::size_t body = in_body ? framer.body_capacity_after(buffer.size() + space.size()) : 0;
    if (!share.grow_to(charged(buffer) + body)) {
      no_room = !in_body;
      if (no_room)
        co_return FrameOutcome::Refused;
      framer.abandon_body(BodyFailure{BodyFailure::Kind::Busy, {}});
      co_return FrameOutcome::Complete;
    }
    auto [error, read] = co_await stream.async_read_some(space, use_tuple);
    if (waits.expired())
      co_return FrameOutcome::Dropped;
    if (read != 0)
      waits.busy();
    else if (waits.closing_for_room())
      co_return FrameOutcome::Dropped; // nothing of a request came: its client lost nothing
    if (error == asio::error::eof)
      peer_done = true;
    else if (error)
      co_return FrameOutcome::Dropped; // the peer is gone: nobody is left to answer
    buffer.commit(read);
  }
}

// The requests of one connection, one after the other: read, handle, answer.
asio::awaitable<void> serve_requests(tcp::socket &stream, ClientWaits &waits, const App &app,
                                     ConnectionLimits &limits, rt::DeliveryWatch &delivery) {
  beast::flat_buffer buffer;
  RequestFramer framer;
  std::string out;           // the bytes of the last answer, reused
  std::string fixed_body;    // the body of the last fixed answer, reused
  MemoryShare share(limits); // what the buffer and the request being read hold
  for (std::chrono::milliseconds wait = deadlines().head;; wait = deadlines().idle) {
    delivery.check(false);
    // The last request is gone; a buffer grown for a large head is not kept while idle.
    if (buffer.size() == 0 && buffer.capacity() > IDLE_BUFFER_KEPT_BYTES)
      buffer.shrink_to_fit();
    share.shrink_to(charged(buffer));
    waits.start(wait);
    if (buffer.size() == 0)
      waits.idle();
    bool no_room = false;
    const FrameOutcome outcome =
        co_await read_request(stream, buffer, framer, waits, share, no_room);
    waits.stop();
    waits.busy();
    if (outcome == FrameOutcome::Dropped)
      co_return;
    if (outcome == FrameOutcome::Refused) {
      share.shrink_to(charged(buffer));
      co_await refuse_unframed(stream, waits, app, framer,
                               no_room ? http::status::service_unavailable : framer.refusal());
      co_return;
    }
    FramedRequest framed = framer.take();
    // Held while the request is handled: what its body took, and no more (a refused one
    // has given its memory back).
    share.shrink_to(charged(buffer) + framed.request.message.body().capacity());

    // The rules around the handler, as plain calls; only a handler that waits is awaited.
    Exchange exchange;
    app.open(exchange, framed.request, fixed_body);
    if (exchange.waiting)
      co_await app.run_handler(exchange, framed.request);
    app.close(exchange, framed.request);

    auto &on_lost = exchange.answer.on_lost;
    const auto before = on_lost ? delivery.before_write() : rt::DeliveryWatch::Before{};
    const bool sent = co_await send_answer(stream, waits, exchange, fixed_body, framed.version,
                                           framed.keep_alive, out);
    if (on_lost)
      delivery.after_write(before, sent, std::move(on_lost));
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

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const App> app,
                                       std::shared_ptr<ConnectionLimits> limits) {
  tcp::socket stream(std::move(socket));
  beast::error_code ignored;
  stream.non_blocking(true, ignored); // for the first write of each answer (write_pieces)
  ClientWaits waits(stream, *limits);
  // A half-closed client still reads what it is sent: only its TCP's acknowledgement tells.
  rt::DeliveryWatch delivery([&stream] { return stream.is_open() ? stream.native_handle() : -1; },
                             {});
  co_await serve_requests(stream, waits, *app, *limits, delivery);
  co_await rt::settle_then_end(
      delivery, hooks::shortened(hooks::time_seams().delivery_wait, rt::DELIVERY_WAIT_LIMIT));
}

} // namespace tarvelo::server
