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
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view CONTINUE_100 = "HTTP/1.1 100 Continue\r\n\r\n";
// The most that one read asks of the socket, as Beast's own reads do.
constexpr std::size_t READ_SIZE_LIMIT = 64 * 1024;
// The answer bytes that a kept request state holds on to: a few ordinary answers.
constexpr std::size_t IDLE_BUFFER_KEPT_BYTES = 16 * 1024;
// A read buffer up to this size is not charged to the connection's share, so that a
// budget full of bodies still lets an ordinary head be read and its body be refused with
// its own answer. Bounded with the connections: a few MiB at the cap.
constexpr std::size_t UNCHARGED_BUFFER_BYTES = 4 * 1024;

std::size_t charged(const beast::flat_buffer &buffer) {
  return buffer.capacity() > UNCHARGED_BUFFER_BYTES ? buffer.capacity() - UNCHARGED_BUFFER_BYTES
                                                    : 0;
}

// What the socket takes at once, without waiting, which is the whole of most answers; none
// when the peer is gone. The socket is in non-blocking mode, so that this write never holds
// the worker.
template <class Buffers>
std::optional<std::size_t> write_now(tcp::socket &stream, const Buffers &pieces) {
  beast::error_code error;
  const std::size_t written = stream.write_some(pieces, error);
  if (error && error != asio::error::would_block)
    return std::nullopt;
  return written;
}

// The rest of what write_now began, awaited under the write deadline.
template <class Buffers>
asio::awaitable<bool> write_rest(tcp::socket &stream, ClientWaits &waits, const Buffers &pieces,
                                 std::size_t written) {
  beast::buffers_suffix<Buffers> rest(pieces);
  rest.consume(written);
  waits.start(deadlines().write);
  auto [error, ignored] = co_await asio::async_write(stream, rest, use_tuple);
  co_return !error && !waits.expired();
}

asio::awaitable<bool> write_all(tcp::socket &stream, ClientWaits &waits, std::string_view bytes) {
  const asio::const_buffer piece(bytes.data(), bytes.size());
  const auto written = write_now(stream, piece);
  if (!written)
    co_return false;
  if (*written == bytes.size())
    co_return true;
  co_return co_await write_rest(stream, waits, piece, *written);
}

asio::awaitable<bool> send(tcp::socket &stream, ClientWaits &waits, const Response &response,
                           std::string &out) {
  serialize_response(response, out);
  co_return co_await write_all(stream, waits, out);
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
  const FixedAnswerBytes bytes(exchange.cors_lines, fixed_body, version, keep_alive, exchange.head);
  const auto written = write_now(stream, bytes.pieces());
  if (!written)
    co_return false;
  if (*written == bytes.size())
    co_return true;
  co_return co_await write_rest(stream, waits, bytes.pieces(), *written);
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

// The answer to a request that could not be framed (`head` holds what was read of it); it
// reaches no route.
asio::awaitable<void> refuse_unframed(tcp::socket &stream, ClientWaits &waits, const App &app,
                                      const Request &head, http::status status) {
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

// What only a request under way needs: the read buffer, its framer (the parser), the bytes
// of its answer and the body of a fixed answer. Kept by each worker thread for the next
// request, of whatever connection, so that an idle connection holds none and a request
// allocates none.
struct RequestState {
  beast::flat_buffer buffer;
  RequestFramer framer;
  std::string out;
  std::string fixed_body;
};

class RequestStates {
public:
  static std::unique_ptr<RequestState> take() {
    auto &kept = pool();
    if (kept.empty())
      return std::make_unique<RequestState>();
    auto state = std::move(kept.back());
    kept.pop_back();
    return state;
  }

  // Only a state whose framer is ready for a next request, with an empty buffer: after an
  // answer kept alive.
  static void give_back(std::unique_ptr<RequestState> state) {
    auto &kept = pool();
    if (kept.size() >= KEPT_PER_THREAD)
      return;
    if (state->out.capacity() > IDLE_BUFFER_KEPT_BYTES)
      std::string().swap(state->out);
    // A larger buffer would hold memory that no connection is charged for.
    if (state->buffer.capacity() > UNCHARGED_BUFFER_BYTES)
      state->buffer.shrink_to_fit();
    kept.push_back(std::move(state));
  }

private:
  static constexpr std::size_t KEPT_PER_THREAD = 16;
  static std::vector<std::unique_ptr<RequestState>> &pool() {
    thread_local std::vector<std::unique_ptr<RequestState>> kept;
    return kept;
  }
};

// What a connection keeps from one request to the next: its socket, its deadline and its
// memory share; a request's state only while a request is under way or bytes of the next
// one wait in its buffer.
struct Connection {
  tcp::socket &stream;
  ClientWaits &waits;
  const App &app;
  rt::DeliveryWatch &delivery;
  MemoryShare share; // what the buffer and the request being read hold
  std::unique_ptr<RequestState> state;
  bool peer_done = false; // the peer's end of stream came with the last read
  bool wait_first = true; // the last read was short: wait for readiness before the next

  beast::flat_buffer &buffer() { return state->buffer; }
};

enum class ReadStep {
  Read,    // bytes, or the peer's end of stream, are in the buffer
  NoRoom,  // the read would pass what requests may hold together
  Dropped, // the deadline passed, the connection made room, or the peer is gone
};

// One read into the buffer, taking a request's state first if the connection has none.
// After a short read the socket has nothing more for now, so it is waited on before the
// next read, which then finds bytes (or the end); a read that filled its space is followed
// at once. Both the wait and the read end when the deadline closes the socket or a close
// to make room cancels the wait. Charged before the read for what the buffer holds and,
// with a body being read (`body` set), for what that body may grow to with it.
asio::awaitable<ReadStep> read_once(Connection &c, const RequestFramer *body) {
  for (;;) {
    if (c.wait_first) {
      auto [error] = co_await c.stream.async_wait(tcp::socket::wait_read, use_tuple);
      if (error || c.waits.expired())
        co_return ReadStep::Dropped; // nothing of a request came, or its client is too slow
    }
    if (!c.state)
      c.state = RequestStates::take();
    const auto space = c.buffer().prepare(beast::read_size(c.buffer(), READ_SIZE_LIMIT));
    const std::size_t grown =
        body ? body->body_capacity_after(c.buffer().size() + space.size()) : 0;
    if (!c.share.grow_to(charged(c.buffer()) + grown))
      co_return ReadStep::NoRoom;
    beast::error_code error;
    const std::size_t read = c.stream.read_some(space, error); // non-blocking
    c.wait_first = error == asio::error::would_block || read < space.size();
    if (error == asio::error::would_block) {
      if (c.waits.closing_for_room())
        co_return ReadStep::Dropped; // its cancel found no wait: the close goes ahead now
      continue;                      // readiness without bytes: wait again
    }
    if (read != 0)
      c.waits.busy();
    else if (c.waits.closing_for_room())
      co_return ReadStep::Dropped; // nothing of a request came: its client lost nothing
    if (error == asio::error::eof)
      c.peer_done = true;
    else if (error)
      co_return ReadStep::Dropped; // the peer is gone: nobody is left to answer
    c.buffer().commit(read);
    co_return ReadStep::Read;
  }
}

// Reads until the framer has the next request, a refusal, or nothing left to wait for. The
// head must be complete within the wait already started; the body within its own deadline,
// from the end of the head. What is read is charged to the connection's share as it
// arrives; a body that does not fit in what requests may hold is refused (503) as soon as
// its growth does not, a head by closing with a 503.
asio::awaitable<FrameOutcome> read_request(Connection &c, RequestFramer &framer, bool &no_room) {
  bool in_body = false;
  for (;;) {
    const FrameStep step = framer.feed(unused_bytes(c.buffer()), c.peer_done);
    c.buffer().consume(step.used);
    if (step.outcome == FrameOutcome::BodyNext) {
      in_body = true;
      if (framer.expects_continue() && !co_await write_all(c.stream, c.waits, CONTINUE_100))
        co_return FrameOutcome::Dropped;
      c.waits.start(deadlines().body);
      continue;
    }
    if (step.outcome != FrameOutcome::NeedMore)
      co_return step.outcome;
    switch (co_await read_once(c, in_body ? &framer : nullptr)) {
    case ReadStep::Read:
      break;
    case ReadStep::Dropped:
      co_return FrameOutcome::Dropped;
    case ReadStep::NoRoom:
      no_room = !in_body;
      if (no_room)
        co_return FrameOutcome::Refused;
      framer.abandon_body(BodyFailure{BodyFailure::Kind::Busy, {}});
      co_return FrameOutcome::Complete;
    }
  }
}

// One request: the rest of it read, handled and answered. Whether the connection goes on.
asio::awaitable<bool> serve_request(Connection &c) {
  RequestState &state = *c.state;
  bool no_room = false;
  const FrameOutcome outcome = co_await read_request(c, state.framer, no_room);
  c.waits.stop();
  c.waits.busy();
  if (outcome == FrameOutcome::Dropped)
    co_return false;
  if (outcome == FrameOutcome::Refused) {
    c.share.shrink_to(charged(c.buffer()));
    co_await refuse_unframed(c.stream, c.waits, c.app, state.framer.refused_request(),
                             no_room ? http::status::service_unavailable : state.framer.refusal());
    co_return false;
  }
  FramedRequest framed = state.framer.take();
  // Held while the request is handled: what its body took, and no more (a refused one
  // has given its memory back).
  c.share.shrink_to(charged(c.buffer()) + framed.request.message.body().capacity());

  // The rules around the handler, as plain calls; only a handler that waits is awaited.
  Exchange exchange;
  c.app.open(exchange, framed.request, state.fixed_body);
  if (exchange.waiting)
    co_await c.app.run_handler(exchange, framed.request);
  c.app.close(exchange, framed.request);

  auto &on_lost = exchange.answer.on_lost;
  const auto before = on_lost ? c.delivery.before_write() : rt::DeliveryWatch::Before{};
  const bool sent = co_await send_answer(c.stream, c.waits, exchange, state.fixed_body,
                                         framed.version, framed.keep_alive, state.out);
  if (on_lost)
    c.delivery.after_write(before, sent, std::move(on_lost));
  if (!sent)
    co_return false;
  if (framed.keep_alive)
    co_return true;
  if (framed.request.body_failure) {
    co_await close_after_unread_rest(c.stream, c.waits);
  } else {
    beast::error_code ignored;
    c.stream.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return false;
}

} // namespace

// The requests of one connection, one after the other. Between them the connection waits
// for the next one's first bytes holding only what Connection keeps, in this one frame: it
// waits for the socket to be readable, and takes a request's state only then (read_once).
asio::awaitable<void> serve_connection(tcp::socket stream, std::shared_ptr<const App> app,
                                       std::shared_ptr<ConnectionLimits> limits) {
  beast::error_code ignored;
  stream.non_blocking(true, ignored); // reads and first writes never hold the worker
  ClientWaits waits(stream, *limits);
  // A half-closed client still reads what it is sent: only its TCP's acknowledgement tells.
  rt::DeliveryWatch delivery([&stream] { return stream.is_open() ? stream.native_handle() : -1; },
                             {});
  Connection c{stream, waits, *app, delivery, MemoryShare(*limits), {}};
  for (std::chrono::milliseconds wait = deadlines().head;; wait = deadlines().idle) {
    c.delivery.check(false);
    c.peer_done = false;
    if (c.state && c.buffer().size() == 0)
      RequestStates::give_back(std::move(c.state));
    c.share.shrink_to(c.state ? charged(c.buffer()) : 0);
    c.waits.start(wait);
    if (!c.state) {
      c.waits.idle();
      auto [error] = co_await c.stream.async_wait(tcp::socket::wait_read, use_tuple);
      if (error || c.waits.expired())
        break; // nothing of a request came, or its client is too slow
      c.wait_first = false;
      const ReadStep step = co_await read_once(c, nullptr);
      if (step == ReadStep::Dropped)
        break;
      if (step == ReadStep::NoRoom) {
        c.waits.stop();
        c.waits.busy();
        co_await refuse_unframed(c.stream, c.waits, c.app, Request{},
                                 http::status::service_unavailable);
        break;
      }
    }
    if (!co_await serve_request(c))
      break;
  }
  co_await rt::settle_then_end(
      delivery, hooks::shortened(hooks::time_seams().delivery_wait, rt::DELIVERY_WAIT_LIMIT));
}

} // namespace tarvelo::server
