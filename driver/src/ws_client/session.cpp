#include "ws_client/session.hpp"

#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "runtime/delivery.hpp"
#include "ws_client/handler.hpp"
#include "ws_client/session_endpoint.hpp"
#include "ws_client/session_limits.hpp"
#include "ws_client/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <random>

namespace tarvelo::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = GatedStream<tcp::socket>;
using TlsStream = GatedStream<asio::ssl::stream<tcp::socket>>;

auto use_ec(error_code &ec) { return asio::redirect_error(asio::use_awaitable, ec); }

SessionOutcome fail(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += cause;
  return std::unexpected(std::move(text));
}

// The cause of a failed operation, worded as the WebSocket layer words it.
std::string describe(const error_code &ec, const FrameGate &gate) {
  if (is_space_limit_error(ec) || ec == websocket::error::message_too_big)
    return "Space limit exceeded: " + gate.violation().value_or("Message too long");
  if (ec == websocket::error::closed)
    return "Connection closed normally";
  // A transport that ends without a close frame: the TCP end of stream, or a TLS stream
  // that ends without its own closing alert.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "WebSocket protocol error: Connection reset without closing handshake";
  if (ec == asio::error::operation_aborted)
    return "Trying to work with closed connection";
  if (ec == websocket::error::bad_frame_payload)
    return "UTF-8 encoding error";
  if (ec == http::error::end_of_stream)
    return "WebSocket protocol error: Handshake not finished";
  if (ec == websocket::error::bad_http_version)
    return "WebSocket protocol error: HTTP version must be 1.1 or higher";
  if (ec == websocket::error::no_connection || ec == websocket::error::no_connection_upgrade)
    return R"(WebSocket protocol error: No "Connection: upgrade" header)";
  if (ec == websocket::error::no_upgrade || ec == websocket::error::no_upgrade_websocket)
    return R"(WebSocket protocol error: No "Upgrade: websocket" header)";
  if (ec == websocket::error::no_sec_accept || ec == websocket::error::bad_sec_accept)
    return R"(WebSocket protocol error: Key mismatch in "Sec-WebSocket-Accept" header)";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return "WebSocket protocol error: " + ec.message();
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
    return "HTTP format error: " + ec.message();
  return "IO error: " + ec.message();
}

// The code's own reason phrase, from the table the HTTP server words its status lines with,
// whatever the platform wrote after the code: that text is free, may be empty or rewritten
// on the way, and clients are to ignore it. A code the table lacks reads "<unknown-status>".
std::string describe_refusal(const websocket::response_type &response) {
  return fmt::format("HTTP error: {} {}", response.result_int(),
                     std::string_view(http::obsolete_reason(response.result())));
}

// Ends what waits on the link when the platform takes too long: its action makes the
// waiting operations complete with an error. Held by the operation's frame;
// disarmed, or gone, it does nothing.
class Watchdog {
public:
  explicit Watchdog(const asio::any_io_executor &executor)
      : timer_(executor), state_(std::make_shared<State>()) {}
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;
  ~Watchdog() { disarm(); }

  void arm(std::chrono::milliseconds limit, std::function<void()> action) {
    State &state = *state_;
    state.armed = true;
    state.fired = false;
    state.action = std::move(action);
    const std::uint64_t generation = ++state.generation;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, generation](const error_code &ec) {
      if (ec || !state->armed || state->generation != generation)
        return;
      state->armed = false;
      state->fired = true;
      if (auto action = std::exchange(state->action, nullptr))
        action();
    });
  }
  // The same deadline, now ending another operation.
  void retarget(std::function<void()> action) {
    if (state_->armed)
      state_->action = std::move(action);
  }
  void disarm() {
    state_->armed = false;
    state_->action = nullptr;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

private:
  struct State {
    bool armed = false;
    bool fired = false;
    std::uint64_t generation = 0;
    std::function<void()> action;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_; // shared with the timer's handler
};

const std::string TIMED_OUT = "IO error: " + error_code(asio::error::timed_out).message();

// A deadline's end of the connection: the operation waiting now fails, and so does every
// later step of it. A cancel alone would reach only the first: a composed operation (a frame
// written in pieces, a handshake) caught between two steps has nothing pending, and its next
// step would wait with no deadline left.
void end_waits(tcp::socket &socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.cancel(ignored);
}

// When a due tick and a received item are both ready, the loop takes either first with
// even odds. The platform is promised no order between a PING and a reply, so none is built
// in: a fixed one would let a peer (or a test) come to rely on it. With even odds neither
// holds the other back for long, and the one not taken stays ready for a later turn. One
// generator per thread, so no lock.
bool coin_flip() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

// The opening request goes out as we write it, not as the WebSocket layer would (with its
// User-Agent, its order, and the bearer key's trailing blanks trimmed); only the key that
// it generated is kept, so that it can still check the server's accept value.
template <class Stream> struct OpeningRequest {
  Stream *stream; // the gated stream under the WebSocket layer
  const Endpoint *endpoint;
  const std::string *authorization;

  void operator()(websocket::request_type &request) const {
    stream->write_request_instead(
        opening_request(*endpoint, request[http::field::sec_websocket_key], *authorization));
  }
};

struct Received {
  error_code ec;
  bool text = false;
  std::string data;
  bool pong_failed = false; // the read failed writing its pong
};

// What the loop and its pending read share. Held by both, so that a read still pending
// when the loop ends completes into live state.
template <class Stream> struct Link {
  template <class... Args>
  explicit Link(Args &&...args)
      : ws(std::forward<Args>(args)...), wake(ws.get_executor()), writing(ws.get_executor()),
        ponging(ws.get_executor()), delivery([this] { return socket_fd(); }, {true, true}) {}

  int socket_fd() {
    auto &socket = beast::get_lowest_layer(ws);
    return socket.is_open() ? socket.native_handle() : -1;
  }

  websocket::stream<Stream> ws;
  asio::steady_timer wake; // woken (cancelled) when a read completes
  Watchdog writing;        // the deadline of the write under way
  Watchdog ponging;        // the deadline of the pong that the pending read writes
  bool pong_under_way = false;
  // The certified replies not yet acknowledged by the platform. Its end of stream, or its
  // close, sent before a reply was written means it had left.
  rt::DeliveryWatch delivery;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<Received> received;

  // The read going on in any way (asking for more bytes, meeting the next control frame,
  // completing) shows that the pong it wrote is out.
  void pong_over() {
    pong_under_way = false;
    ponging.disarm();
  }
};

template <class Stream> void start_read(const std::shared_ptr<Link<Stream>> &link) {
  link->reading = true;
  link->ws.async_read(link->buffer, [link](error_code ec, std::size_t) {
    Received item{ec, link->ws.got_text(), {}};
    if (ec && link->pong_under_way) {
      item.pong_failed = true;
      if (link->ponging.fired())
        item.ec = asio::error::timed_out;
    }
    link->pong_over();
    if (!ec)
      item.data = beast::buffers_to_string(link->buffer.data());
    link->buffer.clear();
    link->reading = false;
    link->received = std::move(item);
    link->wake.cancel();
  });
}

// Whether every byte taken from the socket so far was looked at and none was the platform's
// close. Only while no read is under way has every such byte passed the gate, and the gate
// keeps a close for itself: unless it holds one, what the platform sent so far held none. A
// broken frame stops the gate too, but it is no close: what came before it was read, and
// what follows it can never be.
template <class Stream> bool read_clean(Link<Stream> &link) {
  if (link.reading)
    return false;
  const auto &stop = link.ws.next_layer().gate().stop();
  return !stop || *stop != websocket::error::closed;
}

// Writes one message, or gives up at the deadline: a platform that takes nothing must not
// hold the link.
template <class Stream, class Buffers>
asio::awaitable<error_code> write_message(Link<Stream> &link, const Buffers &buffers,
                                          std::chrono::milliseconds limit) {
  auto &socket = beast::get_lowest_layer(link.ws);
  link.writing.arm(limit, [&socket] { end_waits(socket); });
  error_code ec;
  co_await link.ws.async_write(buffers, use_ec(ec));
  link.writing.disarm();
  if (link.writing.fired())
    ec = asio::error::timed_out;
  co_return ec;
}

std::string describe_write(const error_code &ec, const FrameGate &gate) {
  return ec == asio::error::timed_out ? TIMED_OUT : describe(ec, gate);
}

// The WebSocket layer answers each ping itself, from inside the pending read, and would wait
// as long as a platform that takes nothing likes: the pong gets the deadline of our own
// writes, which ends the read, and with it the link.
template <class Stream> void watch_pongs(Link<Stream> &link, std::chrono::milliseconds limit) {
  link.ws.next_layer().on_read_request([&link] { link.pong_over(); });
  link.ws.control_callback([&link, limit](websocket::frame_type kind, beast::string_view) {
    link.pong_over();
    if (kind != websocket::frame_type::ping)
      return;
    link.pong_under_way = true;
    link.ponging.arm(limit, [&socket = beast::get_lowest_layer(link.ws)] { end_waits(socket); });
  });
}

// The connected loop: one event at a time, a keep-alive tick or a received message.
template <class Stream>
asio::awaitable<SessionOutcome> run_loop(std::shared_ptr<Link<Stream>> link,
                                         const SessionSettings &settings) {
  using clock = asio::steady_timer::clock_type;
  auto &ws = link->ws;
  const MessageHandler &handler = settings.handler;
  const clock::duration period =
      std::max<clock::duration>(settings.ping_interval, std::chrono::milliseconds(1));
  // The tick due at connect counts as taken: the first PING goes one period later. Later
  // ticks keep this schedule, so ticks missed while a message was handled are all due.
  clock::time_point next_tick = clock::now() + period;
  ws.text(true);
  watch_pongs(*link, settings.write_deadline);

  for (;;) {
    // Nothing is read while a message is handled: the next read starts only here.
    if (!link->reading && !link->received) {
      link->delivery.check(read_clean(*link));
      start_read(link);
    }

    const bool tick_due = clock::now() >= next_tick;
    const bool message_due = link->received.has_value();
    if (!tick_due && !message_due) {
      link->wake.expires_at(next_tick);
      error_code woken;
      co_await link->wake.async_wait(use_ec(woken));
      continue;
    }

    error_code ec;
    if (tick_due && (!message_due || coin_flip())) {
      next_tick += period;
      ec = co_await write_message(*link, asio::buffer(PING_MESSAGE), settings.write_deadline);
      if (ec)
        co_return fail(FAIL_SEND_PING, describe_write(ec, ws.next_layer().gate()));
      continue;
    }

    Received item = std::move(*link->received);
    link->received.reset();
    if (item.pong_failed)
      co_return fail(FAIL_SEND_PONG, describe_write(item.ec, ws.next_layer().gate()));
    if (item.ec == websocket::error::closed)
      co_return SessionOutcome{};
    if (item.ec)
      co_return fail(FAIL_READ, describe(item.ec, ws.next_layer().gate()));
    if (!item.text)
      continue; // binary messages carry nothing for us
    std::optional<CloudReply> reply = co_await handler(std::move(item.data));
    if (!reply)
      continue;
    auto &on_lost = reply->on_lost;
    const auto before = on_lost ? link->delivery.before_write() : rt::DeliveryWatch::Before{};
    ec = co_await write_message(*link, asio::buffer(reply->text), settings.write_deadline);
    if (on_lost)
      link->delivery.after_write(before, !ec, std::move(on_lost));
    if (ec)
      co_return fail(FAIL_SEND_REPLY, describe_write(ec, ws.next_layer().gate()));
  }
}

// The loop, then the judgement of the certified replies it leaves unproven, however the link
// ended (a close, a broken frame, a failed write): a reply written before our reading got
// through what the platform had sent may have been written after its close, so it is lost;
// any other is delivered once the platform's TCP acknowledges it, within a bounded wait.
template <class Stream>
asio::awaitable<SessionOutcome> run_connected(std::shared_ptr<Link<Stream>> link,
                                              const SessionSettings &settings) {
  SessionOutcome outcome = co_await run_loop(link, settings);
  link->delivery.check(read_clean(*link));
  link->delivery.peer_closed();
  co_await rt::settle_then_end(link->delivery, settings.delivery_wait);
  co_return outcome;
}

template <class Stream>
asio::awaitable<SessionOutcome>
open_and_run(std::shared_ptr<Link<Stream>> link, const Endpoint &endpoint,
             const std::string &authorization, const SessionSettings &settings, Watchdog &opening) {
  if (!is_header_text(authorization))
    co_return fail(FAIL_CONNECT, "UTF-8 encoding error");
  auto &ws = link->ws;
  opening.retarget([&socket = beast::get_lowest_layer(ws)] { end_waits(socket); });
  ws.read_message_max(MAX_MESSAGE_BYTES);
  ws.secure_prng(true);    // the Sec-WebSocket-Key comes from a seeded ChaCha20 stream
  ws.auto_fragment(false); // a reply leaves as one frame, as peers commonly expect
  ws.set_option(websocket::stream_base::decorator(
      OpeningRequest<Stream>{&ws.next_layer(), &endpoint, &authorization}));

  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, endpoint.host_field, endpoint.target, use_ec(ec));
  const bool timed_out = opening.fired();
  opening.disarm();
  if (timed_out)
    co_return fail(FAIL_CONNECT, TIMED_OUT);
  if (ec == websocket::error::upgrade_declined)
    co_return fail(FAIL_CONNECT, describe_refusal(response));
  if (ec)
    co_return fail(FAIL_CONNECT, describe(ec, ws.next_layer().gate()));
  if (response.count(http::field::sec_websocket_protocol) != 0)
    co_return fail(FAIL_CONNECT,
                   "WebSocket protocol error: Server sent a subprotocol but none was requested");

  log::info(log::TARGET_WS, "[wss] Connecté au cloud KRV ✓");
  // On every way out the socket is closed, which also ends a read that may still be
  // pending; no close frame of our own is sent.
  struct CloseOnExit {
    tcp::socket &socket;
    ~CloseOnExit() {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  } close_on_exit{beast::get_lowest_layer(ws)};
  co_return co_await run_connected(link, settings);
}

std::string describe_tls_failure(const error_code &ec, SSL *ssl) {
  std::string text = "IO error: " + ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

asio::awaitable<SessionOutcome> run_tls(tcp::socket socket, const Endpoint &endpoint,
                                        const std::string &authorization,
                                        const SessionSettings &settings, Watchdog &opening) {
  asio::ssl::context *context = settings.tls_context;
  if (context == nullptr) {
    auto builtin = tls::builtin_client_context();
    if (!builtin)
      co_return fail(FAIL_CONNECT, "TLS error: " + builtin.error());
    context = *builtin;
  }
  if (!is_tls_server_name(endpoint))
    co_return fail(FAIL_CONNECT, "TLS error: Invalid DNS name");

  auto link = std::make_shared<Link<TlsStream>>(std::move(socket), *context);
  auto &tls_stream = link->ws.next_layer().next_layer();
  SSL *ssl = tls_stream.native_handle();
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int named = 0;
  if (endpoint.host_is_ip) {
    // Server names are DNS names only; an address is checked against the certificate's
    // IP entries instead.
    named = X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
  } else {
    named = SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0) == 1;
  }
  if (named != 1)
    co_return fail(FAIL_CONNECT, "TLS error: Invalid DNS name");

  opening.retarget([&socket = beast::get_lowest_layer(tls_stream)] { end_waits(socket); });
  error_code ec;
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_ec(ec));
  if (opening.fired())
    co_return fail(FAIL_CONNECT, TIMED_OUT);
  if (ec) {
    opening.disarm();
    co_return fail(FAIL_CONNECT, describe_tls_failure(ec, ssl));
  }
  co_return co_await open_and_run(link, endpoint, authorization, settings, opening);
}

asio::awaitable<SessionOutcome> run_session(std::string url, std::string api_key,
                                            SessionSettings settings) {
  auto endpoint = read_endpoint(url);
  if (!endpoint)
    co_return fail(FAIL_URL, endpoint.error());
  auto authorization = authorization_value(api_key);
  if (!authorization)
    co_return fail(FAIL_KEY, authorization.error());
  if (!settings.handler)
    settings.handler = [](std::string text) { return handle_cloud_message(std::move(text)); };

  log::info(log::TARGET_WS, "[wss] Connexion à {}…", url);

  const auto port = endpoint_port(*endpoint);
  if (!port)
    co_return fail(FAIL_CONNECT, port.error());
  const auto executor = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  // One deadline for the whole opening: name resolution, TCP, TLS and the upgrade's answer.
  Watchdog opening(executor);
  opening.arm(settings.opening_deadline, [&resolver, &socket] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored); // also stops the connect from trying the next address
  });
  const auto addresses = co_await resolver.async_resolve(
      endpoint->host, std::to_string(*port), tcp::resolver::numeric_service, use_ec(ec));
  if (opening.fired())
    co_return fail(FAIL_CONNECT, TIMED_OUT);
  if (ec)
    co_return fail(FAIL_CONNECT, "IO error: " + ec.message());
  co_await asio::async_connect(socket, addresses, use_ec(ec));
  if (opening.fired())
    co_return fail(FAIL_CONNECT, TIMED_OUT);
  if (ec)
    co_return fail(FAIL_CONNECT, "IO error: " + ec.message());

  if (endpoint->scheme == "ws") {
    auto link = std::make_shared<Link<PlainStream>>(std::move(socket));
    co_return co_await open_and_run(link, *endpoint, *authorization, settings, opening);
  }
  if (endpoint->scheme == "wss")
    co_return co_await run_tls(std::move(socket), *endpoint, *authorization, settings, opening);
  co_return fail(FAIL_CONNECT, "URL error: URL scheme not supported");
}

} // namespace

SessionSettings service_session_settings() {
  const hooks::TimeSeams &seams = hooks::time_seams();
  SessionSettings settings;
  settings.ping_interval = hooks::shortened(seams.ping_interval, PING_INTERVAL_SECS);
  settings.write_deadline = hooks::shortened(seams.cloud_write_deadline, WRITE_DEADLINE_SECS);
  settings.opening_deadline = hooks::shortened(seams.cloud_opening_deadline, OPENING_DEADLINE_SECS);
  settings.delivery_wait = hooks::shortened(seams.delivery_wait, rt::DELIVERY_WAIT_LIMIT);
  return settings;
}

asio::awaitable<SessionOutcome> run_cloud_session(std::string url, std::string api_key,
                                                  SessionSettings settings) {
  // A connection's loop and its pending read share state without a lock, so the connection
  // runs on a strand of its own, whatever executor its caller is on.
  const auto own = asio::make_strand(co_await asio::this_coro::executor);
  // The network layer reports through error codes; anything thrown below (a refused
  // allocation, a TLS object that cannot be made) ends this connection like any failure.
  try {
    co_return co_await asio::co_spawn(
        own, run_session(std::move(url), std::move(api_key), std::move(settings)),
        asio::use_awaitable);
  } catch (const std::exception &fault) {
    co_return fail(FAIL_CONNECT, std::string("IO error: ") + fault.what());
  }
}

} // namespace tarvelo::cloud
