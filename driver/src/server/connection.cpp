#include "server/connection.hpp"

#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "runtime/delivery.hpp"
#include "runtime/runtime.hpp"
#include "server/connection_limits.hpp"
#include "server/framing.hpp"
#include "server/idle_set.hpp"
#include "server/monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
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

// What only a request under way needs: the read buffer, its framer (the parser), the
// request taken from it and its way through the rules, the bytes of its answer and the body
// of a fixed answer. Kept by each worker thread for the next request, of whatever
// connection, so that an idle connection holds none and a request allocates none.
struct RequestState {
  beast::flat_buffer buffer;
  RequestFramer framer;
  std::optional<FramedRequest> framed;
  std::optional<Exchange> exchange; // points into `framed`: reset first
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

  // Only a state whose framer is ready for a next request, with an empty buffer and no
  // request: after an answer kept alive.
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

// The connection's place among the open ones, given back when the connection is gone,
// however it ends.
struct PlaceHeld {
  explicit PlaceHeld(std::shared_ptr<ConnectionLimits> held) : limits(std::move(held)) {}
  PlaceHeld(PlaceHeld &&) = default; // the one moved from holds nothing
  PlaceHeld &operator=(PlaceHeld &&) = delete;
  ~PlaceHeld() {
    if (limits)
      limits->give_back();
  }
  std::shared_ptr<ConnectionLimits> limits;
};

// The socket's place in its loop's idle set, from its start until it closes; none on a loop
// that several threads run, and Asio's own wait serves.
class IdleMembership {
public:
  explicit IdleMembership(tcp::socket &stream) {
    if (IdleSet *set = IdleSet::of(stream.get_executor()))
      member_ = set->join(stream.native_handle());
  }
  IdleMembership(const IdleMembership &) = delete;
  IdleMembership &operator=(const IdleMembership &) = delete;
  ~IdleMembership() {
    if (member_)
      IdleSet::leave(member_);
  }
  IdleSet::Member *get() const { return member_; }

private:
  IdleSet::Member *member_ = nullptr;
};

struct Connection;
using Owner = std::unique_ptr<Connection>;
void on_readable(Owner c, const beast::error_code &error);

// What a connection keeps from one request to the next: its socket, its deadline and its
// memory share; a request's state only while a request is under way or bytes of the next
// one wait in its buffer. It lives on the heap, owned by what the connection waits for:
// the readiness wait between requests (the idle set, or Asio's wait), or the coroutine of
// a request that must wait.
struct Connection final : IdleSet::Waiter {
  Connection(tcp::socket socket, std::shared_ptr<const App> application, PlaceHeld &&held)
      : place(std::move(held)), app(std::move(application)), stream(std::move(socket)),
        idle(stream), waits(stream, *place.limits),
        // A half-closed client still reads what it is sent: only its TCP's acknowledgement
        // tells.
        delivery([this] { return stream.is_open() ? stream.native_handle() : -1; }, {}),
        share(*place.limits) {
    beast::error_code ignored;
    stream.non_blocking(true, ignored); // reads and first writes never hold the worker
    waits.watch_idle(idle.get());
  }

  void woken(const boost::system::error_code &error) override { on_readable(Owner(this), error); }
  void dropped() override { delete this; }

  PlaceHeld place; // first in, last out
  std::shared_ptr<const App> app;
  tcp::socket stream;
  IdleMembership idle;
  ClientWaits waits;
  rt::DeliveryWatch delivery;
  MemoryShare share; // what the buffer and the request being read hold
  std::unique_ptr<RequestState> state;
  bool answered = false;  // a request was answered: the next one gets the idle deadline
  bool peer_done = false; // the peer's end of stream came with the last read
  bool wait_first = true; // the last read was short: wait for readiness before the next

  beast::flat_buffer &buffer() { return state->buffer; }
  FramedRequest &framed() { return *state->framed; }
  Exchange &exchange() { return *state->exchange; }
};

enum class ReadStep {
  Read,    // bytes, or the peer's end of stream, are in the buffer
  Again,   // nothing yet: wait for readiness again
  NoRoom,  // the read would pass what requests may hold together
  Dropped, // the deadline passed, the connection made room, or the peer is gone
};

// One read into the buffer, without waiting, taking a request's state first if the
// connection has none. Charged before the read for what the buffer holds and, with a body
// being read (`body` set), for what that body may grow to with it.
ReadStep read_now(Connection &c, const RequestFramer *body) {
  if (!c.state)
    c.state = RequestStates::take();
  const auto space = c.buffer().prepare(beast::read_size(c.buffer(), READ_SIZE_LIMIT));
  const std::size_t grown = body ? body->body_capacity_after(c.buffer().size() + space.size()) : 0;
  if (!c.share.grow_to(charged(c.buffer()) + grown))
    return ReadStep::NoRoom;
  beast::error_code error;
  const std::size_t read = c.stream.read_some(space, error); // non-blocking
  c.wait_first = error == asio::error::would_block || read < space.size();
  if (c.wait_first && c.idle.get())
    IdleSet::drained(c.idle.get());
  if (error == asio::error::would_block)
    // A close to make room whose cancel found no wait goes ahead now.
    return c.waits.closing_for_room() ? ReadStep::Dropped : ReadStep::Again;
  if (read != 0)
    c.waits.busy();
  else if (c.waits.closing_for_room())
    return ReadStep::Dropped; // nothing of a request came: its client lost nothing
  if (error == asio::error::eof)
    c.peer_done = true;
  else if (error)
    return ReadStep::Dropped; // the peer is gone: nobody is left to answer
  c.buffer().commit(read);
  return ReadStep::Read;
}

// After a short read the socket has nothing more for now, so it is waited on before the
// next read, which then finds bytes (or the end); a read that filled its space is followed
// at once. Both the wait and the read end when the deadline closes the socket or a close
// to make room cancels the wait.
asio::awaitable<ReadStep> read_once(Connection &c, const RequestFramer *body) {
  for (;;) {
    if (c.wait_first) {
      auto [error] = co_await c.stream.async_wait(tcp::socket::wait_read, use_tuple);
      if (error || c.waits.expired())
        co_return ReadStep::Dropped; // nothing of a request came, or its client is too slow
    }
    const ReadStep step = read_now(c, body);
    if (step != ReadStep::Again)
      co_return step;
  }
}

FrameStep feed(Connection &c) {
  const FrameStep step = c.state->framer.feed(unused_bytes(c.buffer()), c.peer_done);
  c.buffer().consume(step.used);
  return step;
}

// Reads until the framer has the next request, a refusal, or nothing left to wait for,
// from the framer's `step` on what was read so far. The head must be complete within the
// wait already started; the body within its own deadline, from the end of the head. What
// is read is charged to the connection's share as it arrives; a body that does not fit in
// what requests may hold is refused (503) as soon as its growth does not, a head by
// closing with a 503.
asio::awaitable<FrameOutcome> read_request(Connection &c, FrameStep step, bool &no_room) {
  bool in_body = false;
  for (;; step = feed(c)) {
    if (step.outcome == FrameOutcome::BodyNext) {
      in_body = true;
      if (c.state->framer.expects_continue() &&
          !co_await write_all(c.stream, c.waits, CONTINUE_100))
        co_return FrameOutcome::Dropped;
      c.waits.start(deadlines().body);
      continue;
    }
    if (step.outcome != FrameOutcome::NeedMore)
      co_return step.outcome;
    switch (co_await read_once(c, in_body ? &c.state->framer : nullptr)) {
    case ReadStep::Read:
      break;
    case ReadStep::Again: // never: read_once waits again itself
    case ReadStep::Dropped:
      co_return FrameOutcome::Dropped;
    case ReadStep::NoRoom:
      no_room = !in_body;
      if (no_room)
        co_return FrameOutcome::Refused;
      c.state->framer.abandon_body(BodyFailure{BodyFailure::Kind::Busy, {}});
      co_return FrameOutcome::Complete;
    }
  }
}

// The client's part of a request is over (framed, or refused): no deadline runs, and the
// connection is not idle.
void stop_waiting(Connection &c) {
  c.waits.stop();
  c.waits.busy();
}

// The request framed: taken from the framer and through the rules before its handler.
void open_request(Connection &c) {
  stop_waiting(c);
  RequestState &state = *c.state;
  state.framed.emplace(state.framer.take());
  // Held while the request is handled: what its body took, and no more (a refused one
  // has given its memory back).
  c.share.shrink_to(charged(c.buffer()) + c.framed().request.message.body().capacity());
  state.exchange.emplace();
  c.app->open(c.exchange(), c.framed().request, state.fixed_body);
}

// How much of an answer left at once, of how much.
struct Written {
  std::size_t done;
  std::size_t size;
};

// A fixed answer's bytes, the same each time they are built for the request.
FixedAnswerBytes fixed_answer_bytes(const Connection &c) {
  const RequestState &state = *c.state;
  const Exchange &exchange = *state.exchange;
  return FixedAnswerBytes(exchange.cors_lines, state.fixed_body, state.framed->version,
                          state.framed->keep_alive, exchange.head);
}

// The answer's first write, without waiting: a fixed one from its pieces, in one gathered
// write; any other through its response, given the request's version and keep-alive. None
// when the peer is gone.
std::optional<Written> write_answer_now(Connection &c) {
  RequestState &state = *c.state;
  const FramedRequest &framed = c.framed();
  Exchange &exchange = c.exchange();
  if (!exchange.fixed) {
    Response &response = exchange.answer.response;
    response.version(framed.version);
    response.keep_alive(framed.keep_alive);
    serialize_response(response, state.out);
    const auto done = write_now(c.stream, asio::buffer(state.out));
    return done ? std::optional(Written{*done, state.out.size()}) : std::nullopt;
  }
  const FixedAnswerBytes bytes = fixed_answer_bytes(c);
  const auto done = write_now(c.stream, bytes.pieces());
  return done ? std::optional(Written{*done, bytes.size()}) : std::nullopt;
}

// The rest of an answer that write_answer_now began, from the same bytes.
asio::awaitable<bool> write_answer_rest(Connection &c, std::size_t done) {
  if (!c.exchange().fixed) {
    // Named before the co_await (see rt::run_blocking).
    const asio::const_buffer bytes(c.state->out.data(), c.state->out.size());
    co_return co_await write_rest(c.stream, c.waits, bytes, done);
  }
  const FixedAnswerBytes bytes = fixed_answer_bytes(c);
  co_return co_await write_rest(c.stream, c.waits, bytes.pieces(), done);
}

// The request answered and kept alive: its state is ready for the next one.
void finish_request(Connection &c) {
  c.state->exchange.reset();
  c.state->framed.reset();
  c.answered = true;
}

void report_fault(const std::exception_ptr &fault) {
  log::error(TARGET_ACCEPT, "connection ended by a fault: {}",
             log::escaped(rt::describe_exception(fault).value_or(
                 "an exception that is not a std::exception")));
}

// Where a request that must wait takes over from the plain calls.
struct Resume {
  enum class At {
    Reading,   // `step`, the framer's on what was read, is not Complete
    NoRoom,    // the first read of a request found no room: 503 and close
    Handling,  // the handler waits
    Writing,   // the answer is ready, and its loss must be reported: nothing written yet
    Finishing, // `written` says what of the answer is out: the rest, or the close
  } at;
  FrameStep step{};
  Written written{};
};

void serve_next(Owner c);
void end_connection(Owner c);

// After the last answer: the peer reads it, then its end of stream.
void shut_sending(Connection &c) {
  beast::error_code ignored;
  c.stream.shutdown(tcp::socket::shutdown_send, ignored);
}

// The part of a request that waits: the rest of its bytes, its handler on the device, the
// rest of its answer, or the close after it. Then back to the plain calls if the connection
// goes on.
asio::awaitable<void> serve_waiting(Owner owner, Resume from) {
  Connection &c = *owner;
  if (from.at == Resume::At::NoRoom) {
    stop_waiting(c);
    co_await refuse_unframed(c.stream, c.waits, *c.app, Request{},
                             http::status::service_unavailable);
    end_connection(std::move(owner));
    co_return;
  }
  if (from.at == Resume::At::Reading) {
    bool no_room = false;
    const FrameOutcome outcome = co_await read_request(c, from.step, no_room);
    if (outcome != FrameOutcome::Complete) {
      stop_waiting(c);
      if (outcome == FrameOutcome::Refused) {
        c.share.shrink_to(charged(c.buffer()));
        const RequestFramer &framer = c.state->framer;
        co_await refuse_unframed(c.stream, c.waits, *c.app, framer.refused_request(),
                                 no_room ? http::status::service_unavailable : framer.refusal());
      }
      end_connection(std::move(owner));
      co_return;
    }
    open_request(c);
    from.at = Resume::At::Handling;
  }
  Exchange &exchange = c.exchange();
  const FramedRequest &framed = c.framed();
  if (from.at == Resume::At::Handling) {
    if (exchange.waiting)
      co_await c.app->run_handler(exchange, framed.request);
    c.app->close(exchange, framed.request);
  }

  auto &on_lost = exchange.answer.on_lost;
  const auto before = on_lost ? c.delivery.before_write() : rt::DeliveryWatch::Before{};
  bool sent = true;
  Written written = from.written;
  if (from.at != Resume::At::Finishing) {
    const auto now = write_answer_now(c);
    sent = now.has_value();
    written = now.value_or(Written{});
  }
  if (sent && written.done < written.size)
    sent = co_await write_answer_rest(c, written.done);
  if (on_lost)
    c.delivery.after_write(before, sent, std::move(on_lost));
  if (sent && framed.keep_alive) {
    finish_request(c);
    serve_next(std::move(owner));
    co_return;
  }
  if (sent && framed.request.body_failure)
    co_await close_after_unread_rest(c.stream, c.waits);
  else if (sent)
    shut_sending(c);
  end_connection(std::move(owner));
}

// Starts `work`, which owns a connection, on that connection's executor.
void spawn(const asio::any_io_executor &executor, asio::awaitable<void> work) {
  asio::co_spawn(executor, std::move(work), [](std::exception_ptr fault) {
    if (fault)
      report_fault(fault);
  });
}

void wait_on(Owner c, Resume from) {
  const auto executor = c->stream.get_executor();
  spawn(executor, serve_waiting(std::move(c), from));
}

// The request whose bytes are in the buffer, by plain calls as long as nothing must be
// waited for: its head and body complete, a handler that answers at once, an answer that
// the socket takes whole. Else what must wait takes `c` over. True when the connection is
// ready for its next request; false when `c` went on elsewhere or the connection ended.
bool answer_at_once(Owner &c) {
  const FrameStep step = feed(*c);
  if (step.outcome == FrameOutcome::Dropped) {
    end_connection(std::move(c)); // the peer left, or asked nothing that can be answered
    return false;
  }
  if (step.outcome != FrameOutcome::Complete) {
    wait_on(std::move(c), {Resume::At::Reading, step});
    return false;
  }
  open_request(*c);
  Exchange &exchange = c->exchange();
  if (exchange.waiting) {
    wait_on(std::move(c), {Resume::At::Handling});
    return false;
  }
  c->app->close(exchange, c->framed().request);
  if (exchange.answer.on_lost) {
    wait_on(std::move(c), {Resume::At::Writing});
    return false;
  }
  const auto written = write_answer_now(*c);
  if (!written) {
    end_connection(std::move(c));
    return false;
  }
  const bool last = !c->framed().keep_alive;
  if (written->done < written->size || (last && c->framed().request.body_failure)) {
    wait_on(std::move(c), {Resume::At::Finishing, {}, *written});
    return false;
  }
  if (last) {
    shut_sending(*c);
    end_connection(std::move(c));
    return false;
  }
  finish_request(*c);
  return true;
}

void wait_readable(Owner c) {
  if (IdleSet::Member *member = c->idle.get()) {
    IdleSet::wait(member, c.release());
    return;
  }
  tcp::socket &stream = c->stream;
  stream.async_wait(tcp::socket::wait_read,
                    [c = std::move(c)](const beast::error_code &error) mutable {
                      on_readable(std::move(c), error);
                    });
}

void on_readable(Owner c, const beast::error_code &error) {
  try {
    if (error || c->waits.expired()) {
      end_connection(std::move(c)); // nothing of a request came, or its client is too slow
      return;
    }
    c->wait_first = false;
    switch (read_now(*c, nullptr)) {
    case ReadStep::Read:
      if (answer_at_once(c))
        serve_next(std::move(c));
      return;
    case ReadStep::Again: // readiness without bytes
      wait_readable(std::move(c));
      return;
    case ReadStep::NoRoom:
      wait_on(std::move(c), {Resume::At::NoRoom});
      return;
    case ReadStep::Dropped:
      end_connection(std::move(c));
      return;
    }
  } catch (...) {
    report_fault(std::current_exception()); // `c`, if still held, ends the connection
  }
}

// The requests of one connection, one after the other. Between them the connection waits
// for the next one's first bytes holding only what Connection keeps, without a coroutine:
// the readiness wait's handler owns it, and a request's state is taken only when bytes
// come (read_now). Requests already in the buffer are answered at once.
void serve_next(Owner c) {
  for (;;) {
    c->delivery.check(false);
    c->peer_done = false;
    if (c->state && c->buffer().size() == 0)
      RequestStates::give_back(std::move(c->state));
    c->share.shrink_to(c->state ? charged(c->buffer()) : 0);
    c->waits.start(c->answered ? deadlines().idle : deadlines().head);
    if (c->state) {
      if (!answer_at_once(c))
        return;
      continue;
    }
    c->waits.idle();
    wait_readable(std::move(c));
    return;
  }
}

// The connection is done: once the answers whose loss must be reported are settled, it
// closes and gives back its place.
void end_connection(Owner c) {
  c->delivery.check(false);
  if (!c->delivery.waiting()) {
    c->delivery.end();
    return;
  }
  const auto executor = c->stream.get_executor();
  auto settle = [](Owner c) -> asio::awaitable<void> {
    co_await rt::settle_then_end(
        c->delivery, hooks::shortened(hooks::time_seams().delivery_wait, rt::DELIVERY_WAIT_LIMIT));
  };
  spawn(executor, settle(std::move(c)));
}

} // namespace

void serve_connection(tcp::socket stream, std::shared_ptr<const App> app,
                      std::shared_ptr<ConnectionLimits> limits) {
  PlaceHeld place(std::move(limits));
  const auto executor = stream.get_executor();
  // On the connection's own executor, where its socket and timer are used from now on.
  asio::post(executor, [stream = std::move(stream), app = std::move(app),
                        place = std::move(place)]() mutable {
    try {
      serve_next(std::make_unique<Connection>(std::move(stream), std::move(app), std::move(place)));
    } catch (...) {
      report_fault(std::current_exception()); // what was made of the connection ends it
    }
  });
}

} // namespace tarvelo::server
