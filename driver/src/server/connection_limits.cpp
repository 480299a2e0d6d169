#include "server/connection_limits.hpp"

#include "hooks/hooks.hpp"

#include <algorithm>
#include <atomic>

namespace tarvelo::server {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Clock::time_point NOT_WAITING = Clock::time_point::max();

std::atomic<std::size_t> body_memory_held{0};
} // namespace

milliseconds Deadlines::shortest() const { return std::min({head, body_read, idle, write, drain}); }

const Deadlines &deadlines() {
  static const Deadlines in_force{
      hooks::duration("HTTP_HEAD_DEADLINE", REQUEST_HEAD_DEADLINE),
      hooks::duration("HTTP_BODY_READ_DEADLINE", BODY_READ_DEADLINE),
      hooks::duration("HTTP_IDLE_DEADLINE", KEEP_ALIVE_IDLE_DEADLINE),
      hooks::duration("HTTP_WRITE_DEADLINE", ANSWER_WRITE_DEADLINE),
      hooks::duration("HTTP_DRAIN_LIMIT", UNREAD_REST_DRAIN_LIMIT),
  };
  return in_force;
}

struct ClientWaits::Watch {
  explicit Watch(boost::asio::ip::tcp::socket &watched)
      : socket(&watched), timer(watched.get_executor(), NOT_WAITING),
        shortest(deadlines().shortest()) {}

  boost::asio::ip::tcp::socket *socket; // null once the connection has ended
  boost::asio::steady_timer timer;
  milliseconds shortest;
  Clock::time_point deadline = NOT_WAITING;
  bool expired = false;
};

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

BodyShare::~BodyShare() {
  if (held_ != 0)
    body_memory_held.fetch_sub(held_, std::memory_order_relaxed);
}

bool BodyShare::grow_to(std::size_t bytes) {
  if (bytes <= held_)
    return true;
  const std::size_t more = bytes - held_;
  std::size_t total = body_memory_held.load(std::memory_order_relaxed);
  do {
    if (total + more > REQUEST_BODIES_MEMORY_LIMIT_BYTES)
      return false;
  } while (!body_memory_held.compare_exchange_weak(total, total + more, std::memory_order_relaxed));
  held_ = bytes;
  return true;
}

} // namespace tarvelo::server
