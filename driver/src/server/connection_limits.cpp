#include "server/connection_limits.hpp"

#include "hooks/time_seams.hpp"

#include <boost/asio/post.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <sys/socket.h>

namespace tarvelo::server {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Clock::time_point NOT_WAITING = Clock::time_point::max();

std::atomic<std::size_t> request_memory_held{0};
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

struct ClientWaits::Watch : std::enable_shared_from_this<Watch> {
  explicit Watch(boost::asio::ip::tcp::socket &watched)
      : socket(&watched), timer(watched.get_executor(), NOT_WAITING),
        shortest(deadlines().shortest()) {}

  boost::asio::ip::tcp::socket *socket; // null once the connection has ended
  boost::asio::steady_timer timer;
  milliseconds shortest;
  Clock::time_point deadline = NOT_WAITING;
  bool expired = false;
  bool idle = false; // on the socket's executor
  // A close to make room, asked while the connection waited idle: its read is cancelled,
  // and the close goes ahead unless that read had already brought a request's bytes.
  bool evicting = false;
  std::move_only_function<void()> eviction_skipped;
  boost::intrusive::list_member_hook<> in_idle; // under the idle list's lock
};

namespace {
using IdleHook =
    boost::intrusive::member_hook<ClientWaits::Watch, boost::intrusive::list_member_hook<>,
                                  &ClientWaits::Watch::in_idle>;
using IdleList = boost::intrusive::list<ClientWaits::Watch, IdleHook>;

struct IdleSet {
  std::mutex mutex;
  IdleList longest_first;
  std::move_only_function<void()> room_wanted;
};

IdleSet &idle_set() {
  // Never destroyed: connections may end while the process exits.
  static auto *set = new IdleSet;
  return *set;
}

// Bytes of a next request that arrived but were not read yet.
bool bytes_waiting(boost::asio::ip::tcp::socket &socket) {
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}
} // namespace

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
      watch->socket->close(ignored); // what was waiting ends, and what comes next fails
      return;
    }
  } // else moved to an earlier deadline
  wait_for_timer(watch);
}

void ClientWaits::wait_for_timer(const std::shared_ptr<Watch> &watch) {
  watch->timer.async_wait(
      [watch](const boost::system::error_code &error) { on_timer(watch, error); });
}

ClientWaits::ClientWaits(boost::asio::ip::tcp::socket &socket)
    : watch_(std::make_shared<Watch>(socket)) {
  wait_for_timer(watch_);
}

ClientWaits::~ClientWaits() {
  busy();
  watch_->socket = nullptr;
  watch_->timer.cancel();
}

void ClientWaits::start(milliseconds limit) {
  Watch &watch = *watch_;
  watch.deadline = Clock::now() + limit;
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
  IdleSet &set = idle_set();
  std::unique_lock lock(set.mutex);
  set.longest_first.push_back(watch);
  auto room_wanted = std::move(set.room_wanted);
  set.room_wanted = nullptr;
  lock.unlock();
  if (room_wanted)
    room_wanted();
}

bool ClientWaits::closing_for_room() const { return watch_->evicting; }

void ClientWaits::busy() {
  Watch &watch = *watch_;
  if (watch.evicting) {
    watch.evicting = false;
    if (auto skipped = std::move(watch.eviction_skipped); skipped)
      skipped();
  }
  if (!watch.idle)
    return;
  watch.idle = false;
  IdleSet &set = idle_set();
  std::lock_guard lock(set.mutex);
  if (watch.in_idle.is_linked())
    set.longest_first.erase(set.longest_first.iterator_to(watch));
}

bool IdleConnections::close_longest(std::move_only_function<void()> skipped) {
  IdleSet &set = idle_set();
  std::unique_lock lock(set.mutex);
  if (set.longest_first.empty())
    return false;
  // Alive while listed: a connection leaves the list before its watch can go.
  std::shared_ptr<ClientWaits::Watch> watch = set.longest_first.front().shared_from_this();
  set.longest_first.pop_front();
  lock.unlock();
  auto executor = watch->timer.get_executor();
  boost::asio::post(executor, [watch = std::move(watch), skipped = std::move(skipped)]() mutable {
    if (!watch->socket || !watch->idle || watch->evicting || bytes_waiting(*watch->socket)) {
      skipped();
      return;
    }
    // The read in progress may already hold the first bytes of a request, about to be
    // handed over: it is cancelled, and the connection itself closes if it was not.
    watch->evicting = true;
    watch->eviction_skipped = std::move(skipped);
    boost::system::error_code ignored;
    watch->socket->cancel(ignored);
  });
  return true;
}

void IdleConnections::on_room_wanted(std::move_only_function<void()> room_wanted) {
  IdleSet &set = idle_set();
  std::unique_lock lock(set.mutex);
  if (!set.longest_first.empty()) {
    lock.unlock();
    room_wanted(); // one became idle since the caller looked
    return;
  }
  set.room_wanted = std::move(room_wanted);
}

MemoryShare::~MemoryShare() {
  if (held_ != 0)
    request_memory_held.fetch_sub(held_, std::memory_order_relaxed);
}

bool MemoryShare::grow_to(std::size_t bytes) {
  if (bytes <= held_)
    return true;
  const std::size_t more = bytes - held_;
  std::size_t total = request_memory_held.load(std::memory_order_relaxed);
  do {
    if (total + more > REQUEST_MEMORY_LIMIT_BYTES)
      return false;
  } while (
      !request_memory_held.compare_exchange_weak(total, total + more, std::memory_order_relaxed));
  held_ = bytes;
  return true;
}

void MemoryShare::shrink_to(std::size_t bytes) {
  if (bytes >= held_)
    return;
  request_memory_held.fetch_sub(held_ - bytes, std::memory_order_relaxed);
  held_ = bytes;
}

} // namespace tarvelo::server
