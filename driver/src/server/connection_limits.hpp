#pragma once
// What bounds a connection's hold on the service: a deadline for every wait on the client,
// and a share of the memory that all request bodies may hold together.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarvelo::server {

// Every wait for the client is bounded, so that no client can hold a connection, and the
// descriptor with it, for ever; a wait past its deadline ends the connection unanswered.
// Handling a request (a bill on the device) is no wait for the client and has no deadline.
// The head of a connection's first request, from the accept.
inline constexpr std::chrono::seconds REQUEST_HEAD_DEADLINE{60};
// Each read of a request body.
inline constexpr std::chrono::seconds BODY_READ_DEADLINE{60};
// A kept-alive connection: from the end of an answer to the end of the next request's head.
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE_DEADLINE{75};
// Writing an answer (a client that does not read it).
inline constexpr std::chrono::seconds ANSWER_WRITE_DEADLINE{60};
// After refusing a request whose rest was not read (a header or body over its limit, bytes
// that do not parse), the connection is closed; that rest is read and dropped for at most
// this long first, so that the peer, still sending, gets the answer instead of a reset.
inline constexpr std::chrono::seconds UNREAD_REST_DRAIN_LIMIT{5};

// The memory that the bodies of all requests in progress may hold together. Past it, a new
// body is refused unread (503) until others are done.
inline constexpr std::size_t REQUEST_BODIES_MEMORY_LIMIT_BYTES = 256 * 1024 * 1024;

// The deadlines in force: the production values, or those of the test build's hooks.
struct Deadlines {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body_read;
  std::chrono::milliseconds idle;
  std::chrono::milliseconds write;
  std::chrono::milliseconds drain;

  std::chrono::milliseconds shortest() const;
};

const Deadlines &deadlines();

// Bounds each wait for the client: when one outlasts its deadline, the socket is closed and
// the connection ends. One timer watches the whole connection and is moved only when it
// fires or when a deadline comes before it, so that starting a wait is a store of a time
// and a request pays no timer operation of its own. Used on the socket's executor only.
class ClientWaits {
public:
  explicit ClientWaits(boost::asio::ip::tcp::socket &socket);
  ~ClientWaits();
  ClientWaits(const ClientWaits &) = delete;
  ClientWaits &operator=(const ClientWaits &) = delete;

  void start(std::chrono::milliseconds limit);
  // Not waiting for the client: the request is being handled.
  void stop();
  // A wait outlasted its deadline; what was read since is not to be used.
  bool expired() const;

private:
  struct Watch;
  static void wait_for_timer(const std::shared_ptr<Watch> &watch);
  static void on_timer(const std::shared_ptr<Watch> &watch, const boost::system::error_code &error);

  // Shared with the timer's handler, which may run after the connection has ended.
  std::shared_ptr<Watch> watch_;
};

// One request's share of the memory that bodies may hold, given back when the request is
// done.
class BodyShare {
public:
  BodyShare() = default;
  BodyShare(const BodyShare &) = delete;
  BodyShare &operator=(const BodyShare &) = delete;
  ~BodyShare();

  // Grows the share to `bytes`; false, and the share unchanged, when all bodies together
  // would pass their limit.
  bool grow_to(std::size_t bytes);

private:
  std::size_t held_ = 0;
};

} // namespace tarvelo::server
