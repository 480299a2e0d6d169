#pragma once
// What bounds a connection's hold on the service: a deadline for every wait on the client,
// a share of the memory that all requests being read may hold together, and its place
// among the open connections, counted against their cap, where an idle one makes room for
// a new one. One ConnectionLimits belongs to the accept loop and is handed to each
// connection it starts.

#include "server/idle_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

class ConnectionLimits;

// Bounds each wait for the client: when one outlasts its deadline, the socket is closed and
// the connection ends. One timer watches the whole connection and is moved only when it
// fires or when a deadline comes before it, so that starting a wait is a store of a time
// and a request pays no timer operation of its own. Used on the socket's executor only.
class ClientWaits {
public:
  ClientWaits(boost::asio::ip::tcp::socket &socket, ConnectionLimits &limits);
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
  // to make room for a new connection. Until busy() or the end.
  void idle();
  // The next request has begun.
  void busy();
  // Idle, the connection was chosen to make room, and its wait was cancelled for it: unless
  // bytes of a request came meanwhile, the connection is to end.
  bool closing_for_room() const;
  // The socket's place in its loop's idle set, whose wait a deadline or a close to make
  // room cancels along with Asio's.
  void watch_idle(IdleSet::Member *member);

  // The connection's state shared with its timer and the accept loop, which may outlive it.
  struct Watch;

private:
  static void wait_for_timer(const std::shared_ptr<Watch> &watch);
  static void on_timer(const std::shared_ptr<Watch> &watch, const boost::system::error_code &error);

  std::shared_ptr<Watch> watch_;
};

struct ClientWaits::Watch : std::enable_shared_from_this<Watch> {
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep NOT_IDLE = Clock::time_point::max().time_since_epoch().count();

  Watch(boost::asio::ip::tcp::socket &watched, ConnectionLimits &limits);

  boost::asio::ip::tcp::socket *socket; // null once the connection has ended
  ConnectionLimits *limits;
  boost::asio::steady_timer timer;
  std::chrono::milliseconds shortest;
  Clock::time_point started;  // of the wait in progress
  Clock::time_point deadline; // of the wait in progress, or the largest time
  bool expired = false;
  bool idle = false; // on the socket's executor
  // A close to make room, asked while the connection waited idle: its wait is cancelled,
  // and the close goes ahead unless bytes of a request had already come.
  bool evicting = false;
  // Since when the connection waits idle, as the accept loop reads it; NOT_IDLE while a
  // request is under way. Written on the socket's executor only.
  std::atomic<Clock::rep> idle_since{NOT_IDLE};
  boost::intrusive::list_member_hook<> in_open; // under the limits' lock
  IdleSet::Member *idle_member = nullptr;       // while `socket` is set

  // Ends what waits on the socket: Asio's waits, and the idle set's.
  void cancel_waits();
};

// The open connections and what they may hold together: their count against the cap, the
// connections among them waiting idle, and the memory of the requests being read. Touched
// by the accept loop (on its executor) and by each connection (on its own); a request
// takes no lock here: a connection's idleness is one store of its own, which the accept
// loop reads only when the cap is reached. A connection's start and end take the lock of
// the list of open connections.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
  ConnectionLimits(boost::asio::any_io_executor accept_executor, std::size_t cap);
  ConnectionLimits(const ConnectionLimits &) = delete;
  ConnectionLimits &operator=(const ConnectionLimits &) = delete;

  // On the accept loop: returns once a connection may be accepted. At the cap, a connection
  // waiting to be accepted gets the place of the one idle longest; with none idle, it waits
  // until a connection ends or becomes idle.
  boost::asio::awaitable<void> take(boost::asio::ip::tcp::acceptor &listener);
  // From any thread, once a connection has ended (or its accept failed).
  void give_back();

  // A connection's share of the memory of requests being read: grows by `more`, or false
  // and nothing taken when all requests together would pass their limit.
  bool grow_memory(std::size_t more);
  void shrink_memory(std::size_t less);

private:
  friend class ClientWaits;
  using Hook = boost::intrusive::list_member_hook<>;

  void enlist(ClientWaits::Watch &watch);
  void delist(ClientWaits::Watch &watch);
  // From a connection that has just become idle.
  void became_idle();
  // Closes, on its own executor, the connection idle longest; false when none is idle. If
  // that one turns out to have begun a request by then, it stays and the accept loop looks
  // again.
  bool close_longest();
  // From any thread.
  void wake();
  void log_cap_reached();

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_; // used on `executor_` only
  std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0}; // the most open since the last trim
  std::optional<std::chrono::steady_clock::time_point> cap_logged_; // on `executor_`
  // Set by the accept loop when it waits for a connection to become idle.
  std::atomic<bool> room_wanted_{false};
  std::atomic<std::size_t> request_memory_held_{0};

  std::mutex mutex_; // over `connections_`
  boost::intrusive::list<
      ClientWaits::Watch,
      boost::intrusive::member_hook<ClientWaits::Watch, Hook, &ClientWaits::Watch::in_open>>
      connections_;
};

// A connection's share of the memory that requests being read may hold: what its read
// buffer and its request's body hold, given back as they shrink and at its end.
class MemoryShare {
public:
  explicit MemoryShare(ConnectionLimits &limits) : limits_(limits) {}
  MemoryShare(const MemoryShare &) = delete;
  MemoryShare &operator=(const MemoryShare &) = delete;
  ~MemoryShare();

  // Grows the share to `bytes`; false, and the share unchanged, when all requests together
  // would pass their limit.
  bool grow_to(std::size_t bytes);
  // Gives back what is held past `bytes`.
  void shrink_to(std::size_t bytes);

private:
  ConnectionLimits &limits_;
  std::size_t held_ = 0;
};

} // namespace tarvelo::server
