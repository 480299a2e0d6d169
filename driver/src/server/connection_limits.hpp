#pragma once
// What bounds a connection's hold on the service: a deadline for every wait on the client,
// a share of the memory that all requests being read may hold together, and its place,
// while it waits idle, among the connections that make room for new ones at the cap.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tarvelo::server {

// Every wait for the client is bounded, so that no client can hold a connection, and the
// descriptor with it, for ever; a wait past its deadline ends the connection unanswered.
// Handling a request (a bill on the device) is no wait for the client and has no deadline.
// The head of a connection's first request, from the accept.
inline constexpr std::chrono::seconds REQUEST_HEAD_DEADLINE{60};
// A request body, whole, from the end of its head, however its bytes trickle in.
inline constexpr std::chrono::seconds REQUEST_BODY_DEADLINE{60};
// A kept-alive connection: from the end of an answer to the end of the next request's head.
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE_DEADLINE{75};
// Writing an answer (a client that does not read it).
inline constexpr std::chrono::seconds ANSWER_WRITE_DEADLINE{60};
// After refusing a request whose rest was not read (a header or body over its limit, bytes
// that do not parse), the connection is closed; that rest is read and dropped for at most
// this long first, so that the peer, still sending, gets the answer instead of a reset.
inline constexpr std::chrono::seconds UNREAD_REST_DRAIN_LIMIT{5};

// The memory that all requests being read (their heads and bodies, as the bytes arrive) may
// hold together. Past it, a body is refused (503) until others are done, and so is a head.
inline constexpr std::size_t REQUEST_MEMORY_LIMIT_BYTES = 256 * 1024 * 1024;

// The deadlines in force: the production values, or those of the test build's hooks.
struct Deadlines {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;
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
  // A wait outlasted its deadline, or the idle connection was closed to make room; what
  // was read since is not to be used.
  bool expired() const;

  // The connection waits between requests with no byte of the next one: it may be closed
  // to make room for a new connection (IdleConnections). Until busy() or the end.
  void idle();
  // The next request has begun.
  void busy();
  // Idle, the connection was chosen to make room, and its read was cancelled for it: unless
  // that read brought bytes, the connection is to end.
  bool closing_for_room() const;

  // The connection's state shared with its timer and the idle list, which may outlive it.
  struct Watch;

private:
  static void wait_for_timer(const std::shared_ptr<Watch> &watch);
  static void on_timer(const std::shared_ptr<Watch> &watch, const boost::system::error_code &error);

  // Shared with the timer's handler, which may run after the connection has ended.
  std::shared_ptr<Watch> watch_;
};

// The connections waiting idle, longest first, from all workers. At the connection cap, a
// new connection is given the place of the one idle longest, as a kept-alive connection is
// only a convenience to its client; a connection with a request under way is never closed
// for it.
class IdleConnections {
public:
  // Closes, on its own executor, the connection idle longest; false when none is idle. If
  // that one turns out to have begun a request by then, it stays and `skipped` runs, on
  // that executor.
  static bool close_longest(std::move_only_function<void()> skipped);
  // Once, from any thread: when a connection next becomes idle, or when a close asked for
  // found its connection busy. Replaces the one set before.
  static void on_room_wanted(std::move_only_function<void()> room_wanted);
};

// A connection's share of the memory that requests being read may hold: what its read
// buffer and its request's body hold, given back as they shrink and at its end.
class MemoryShare {
public:
  MemoryShare() = default;
  MemoryShare(const MemoryShare &) = delete;
  MemoryShare &operator=(const MemoryShare &) = delete;
  ~MemoryShare();

  // Grows the share to `bytes`; false, and the share unchanged, when all requests together
  // would pass their limit.
  bool grow_to(std::size_t bytes);
  // Gives back what is held past `bytes`.
  void shrink_to(std::size_t bytes);

private:
  std::size_t held_ = 0;
};

} // namespace tarvelo::server
