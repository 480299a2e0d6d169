#include "server/connection_limits.hpp"

#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "server/monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <malloc.h>
#include <sys/socket.h>

namespace tarvelo::server {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Clock::time_point NOT_WAITING = Clock::time_point::max();
// The line that says the cap was reached comes at most this often.
constexpr std::chrono::seconds CAP_REACHED_LOG_INTERVAL{10};
// A burst of at least this many open connections is followed by a trim of the heap.
constexpr std::size_t TRIM_AFTER_CONNECTIONS = 256;

// Bytes of a next request that arrived but were not read yet.
bool bytes_waiting(boost::asio::ip::tcp::socket &socket) {
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}
} // namespace

milliseconds Deadlines::shortest() const { return std::min({head, body, idle, write, drain}); }

const Deadlines &deadlines() {
  const hooks::TimeSeams &seams = hooks::time_seams();
  static const Deadlines in_force{
      hooks::shortened(seams.http_head_deadline, REQUEST_HEAD_DEADLINE),
      hooks::shortened(seams.http_body_deadline, REQUEST_BODY_DEADLINE),
      hooks::shortened(seams.http_idle_deadline, KEEP_ALIVE_IDLE_DEADLINE),
      hooks::shortened(seams.http_write_deadline, ANSWER_WRITE_DEADLINE),
      hooks::shortened(seams.http_drain_limit, UNREAD_REST_DRAIN_LIMIT),
  };
  return in_force;
}

ClientWaits::Watch::Watch(boost::asio::ip::tcp::socket &watched, ConnectionLimits &limits)
    : socket(&watched), limits(&limits), timer(watched.get_executor(), NOT_WAITING),
      shortest(deadlines().shortest()), deadline(NOT_WAITING) {}

void ClientWaits::on_timer(const std::shared_ptr<Watch> &watch,
                           const boost::system::error_code &error) {
  if (!watch->socket)
    return;
  if (!error) {
    const auto now = Clock::now();
    if (watch->deadline == NOT_WAITING) {
      // A wait that starts later ends no sooner than the shortest deadline from now.
      watch->timer.expires_at(now + watch->shortest);
    } else if (now < watch->deadline) {
      watch->timer.expires_at(watch->deadline);
    } else {
      watch->expired = true;
      boost::system::error_code ignored;
      watch->socket->close(ignored); // what comes next fails
      watch->cancel_waits();         // and what was waiting ends
      return;
    }
  } // else moved to an earlier deadline
  wait_for_timer(watch);
}

void ClientWaits::Watch::cancel_waits() {
  boost::system::error_code ignored;
  if (socket->is_open())
    socket->cancel(ignored);
  if (idle_member)
    IdleSet::cancel(idle_member); // may end the connection: nothing is used after
}

void ClientWaits::watch_idle(IdleSet::Member *member) { watch_->idle_member = member; }

void ClientWaits::wait_for_timer(const std::shared_ptr<Watch> &watch) {
  watch->timer.async_wait(
      [watch](const boost::system::error_code &error) { on_timer(watch, error); });
}

ClientWaits::ClientWaits(boost::asio::ip::tcp::socket &socket, ConnectionLimits &limits)
    : watch_(std::make_shared<Watch>(socket, limits)) {
  limits.enlist(*watch_);
  wait_for_timer(watch_);
}

ClientWaits::~ClientWaits() {
  busy();
  watch_->limits->delist(*watch_);
  watch_->socket = nullptr;
  watch_->idle_member = nullptr;
  watch_->timer.cancel();
}

void ClientWaits::start(milliseconds limit) {
  Watch &watch = *watch_;
  watch.started = Clock::now();
  watch.deadline = watch.started + limit;
  if (watch.deadline < watch.timer.expiry())
    watch.timer.expires_at(watch.deadline); // the handler wakes and waits again, for this one
}

void ClientWaits::stop() { watch_->deadline = NOT_WAITING; }

bool ClientWaits::expired() const { return watch_->expired; }

void ClientWaits::idle() {
  Watch &watch = *watch_;
  if (watch.idle)
    return;
  watch.idle = true;
  // Ordered against the accept loop's wish for room (became_idle): either it sees this
  // connection idle, or this connection sees its wish.
  watch.idle_since.store(watch.started.time_since_epoch().count(), std::memory_order_seq_cst);
  watch.limits->became_idle();
}

bool ClientWaits::closing_for_room() const { return watch_->evicting; }

void ClientWaits::busy() {
  Watch &watch = *watch_;
  if (watch.evicting) {
    watch.evicting = false;
    watch.limits->wake(); // the place it would have made must be found elsewhere
  }
  if (!watch.idle)
    return;
  watch.idle = false;
  watch.idle_since.store(Watch::NOT_IDLE, std::memory_order_relaxed);
}

ConnectionLimits::ConnectionLimits(boost::asio::any_io_executor accept_executor, std::size_t cap)
    : executor_(accept_executor), wake_(accept_executor), cap_(cap) {}

boost::asio::awaitable<void> ConnectionLimits::take(boost::asio::ip::tcp::acceptor &listener) {
  while (open_.load(std::memory_order_acquire) >= cap_) {
    log_cap_reached();
    auto [error] = co_await listener.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error)
      break; // the accept that follows meets the same error
    if (open_.load(std::memory_order_acquire) < cap_)
      break;
    // Said before looking: a connection that becomes idle after the look wakes this loop.
    room_wanted_.store(true, std::memory_order_seq_cst);
    close_longest();
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  room_wanted_.store(false, std::memory_order_relaxed);
  const std::size_t open = open_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (open > peak_.load(std::memory_order_relaxed))
    peak_.store(open, std::memory_order_relaxed); // only the accept loop raises it
}

void ConnectionLimits::give_back() {
  const std::size_t before = open_.fetch_sub(1, std::memory_order_acq_rel);
  if (before >= cap_)
    wake();
  // A burst of connections leaves freed memory scattered over the allocator's arenas,
  // which it keeps; once most of the burst is gone, it is given back. Rare, and brief
  // enough to do on the worker that sees it.
  const std::size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak >= TRIM_AFTER_CONNECTIONS && before - 1 <= peak / 4 &&
      peak_.exchange(0, std::memory_order_relaxed) == peak)
    ::malloc_trim(0);
}

bool ConnectionLimits::grow_memory(std::size_t more) {
  std::size_t total = request_memory_held_.load(std::memory_order_relaxed);
  do {
    if (total + more > REQUEST_MEMORY_LIMIT_BYTES)
      return false;
  } while (
      !request_memory_held_.compare_exchange_weak(total, total + more, std::memory_order_relaxed));
  return true;
}

void ConnectionLimits::shrink_memory(std::size_t less) {
  request_memory_held_.fetch_sub(less, std::memory_order_relaxed);
}

void ConnectionLimits::enlist(ClientWaits::Watch &watch) {
  std::lock_guard lock(mutex_);
  connections_.push_back(watch);
}

void ConnectionLimits::delist(ClientWaits::Watch &watch) {
  std::lock_guard lock(mutex_);
  connections_.erase(connections_.iterator_to(watch));
}

void ConnectionLimits::became_idle() {
  if (room_wanted_.load(std::memory_order_seq_cst) &&
      room_wanted_.exchange(false, std::memory_order_seq_cst))
    wake();
}

bool ConnectionLimits::close_longest() {
  using Watch = ClientWaits::Watch;
  std::shared_ptr<Watch> chosen;
  {
    std::lock_guard lock(mutex_);
    for (;;) {
      Watch *longest = nullptr;
      Watch::Clock::rep since = Watch::NOT_IDLE;
      for (Watch &watch : connections_) {
        const auto idle_since = watch.idle_since.load(std::memory_order_seq_cst);
        if (idle_since < since) {
          since = idle_since;
          longest = &watch;
        }
      }
      if (!longest)
        return false;
      // Claimed, so that the next look does not choose it again before it is closed; a
      // connection that turned busy meanwhile is passed over.
      if (longest->idle_since.compare_exchange_strong(since, Watch::NOT_IDLE)) {
        chosen = longest->shared_from_this(); // alive while listed
        break;
      }
    }
  }
  auto executor = chosen->timer.get_executor();
  boost::asio::post(executor, [watch = std::move(chosen), self = shared_from_this()] {
    if (!watch->socket || !watch->idle || watch->evicting || bytes_waiting(*watch->socket)) {
      self->wake();
      return;
    }
    // The wait in progress may already have seen the first bytes of a request, about to be
    // read: it is cancelled, and the connection itself closes if none came.
    watch->evicting = true;
    watch->cancel_waits();
  });
  return true;
}

void ConnectionLimits::wake() {
  boost::asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void ConnectionLimits::log_cap_reached() {
  const auto now = Clock::now();
  if (cap_logged_ && now - *cap_logged_ < CAP_REACHED_LOG_INTERVAL)
    return;
  cap_logged_ = now;
  log::warn(TARGET_ACCEPT,
            "open connections at their limit of {}: a new one takes the place of the one "
            "idle longest, or waits",
            cap_);
}

MemoryShare::~MemoryShare() {
  if (held_ != 0)
    limits_.shrink_memory(held_);
}

bool MemoryShare::grow_to(std::size_t bytes) {
  if (bytes <= held_)
    return true;
  if (!limits_.grow_memory(bytes - held_))
    return false;
  held_ = bytes;
  return true;
}

void MemoryShare::shrink_to(std::size_t bytes) {
  if (bytes >= held_)
    return;
  limits_.shrink_memory(held_ - bytes);
  held_ = bytes;
}

} // namespace tarvelo::server
