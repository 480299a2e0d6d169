/*
 * Tracks each written answer as a Pending entry until the socket's TCP counters prove it delivered
 * or show it lost, calling its on_lost at most once. after_write records the ack target, the send
 * position after the write, and the read target, the bytes received before it. check drops entries
 * whose targets are met, and peer_closed, end and the destructor report the rest lost.
 * settle_then_end polls check until nothing waits or the limit passes, then ends.
 */
#include "runtime/delivery.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace tarvelo::rt {

DeliveryWatch::~DeliveryWatch() { end(); }

std::optional<TcpProgress> DeliveryWatch::progress() const {
  const int fd = fd_();
  if (fd < 0)
    return std::nullopt;
  return tcp_progress(fd);
}

// std::exchange clears on_lost before calling it, so losing the same entry again does nothing.
void DeliveryWatch::lose(Pending &pending) {
  if (auto on_lost = std::exchange(pending.on_lost, nullptr))
    on_lost();
}

DeliveryWatch::Before DeliveryWatch::before_write() const {
  Before before;
  if (auto progress = this->progress()) {
    before.peer_ended = progress->peer_ended;
    before.received = progress->received;
  }
  return before;
}

void DeliveryWatch::after_write(const Before &before, bool written, std::function<void()> on_lost) {
  // read_through starts true when the rules do not ask to read the earlier bytes, so then only the
  // ack target matters.
  Pending pending{0, before.received, !rules_.read_through_earlier_bytes, std::move(on_lost)};
  const auto progress = this->progress();
  const bool left_before = rules_.end_of_stream_is_leaving && before.peer_ended;
  // Lost at once when the write failed, when the socket is gone, when the peer had already ended
  // its stream and that counts as leaving, or when the connection is over with bytes still queued.
  if (!written || !progress || left_before || (progress->over && progress->queued != 0)) {
    lose(pending);
    return;
  }
  pending.ack_target = progress->sent_end();
  pending_.push_back(std::move(pending));
  check(false);
}

void DeliveryWatch::check(bool read_clean) {
  if (pending_.empty())
    return;
  const auto progress = this->progress();
  if (!progress) { // the socket is gone: nothing more can be proven
    for (Pending &pending : pending_)
      lose(pending);
    pending_.clear();
    return;
  }
  std::erase_if(pending_, [&](Pending &pending) {
    if (!pending.read_through && read_clean && progress->read_end() >= pending.read_target)
      pending.read_through = true;
    if (progress->acked >= pending.ack_target && pending.read_through)
      return true;
    if (progress->over) { // nothing more will be acknowledged
      lose(pending);
      return true;
    }
    return false;
  });
}

void DeliveryWatch::peer_closed() {
  std::erase_if(pending_, [](Pending &pending) {
    if (pending.read_through)
      return false;
    lose(pending);
    return true;
  });
}

void DeliveryWatch::end() {
  check(false);
  for (Pending &pending : pending_)
    lose(pending);
  pending_.clear();
}

boost::asio::awaitable<void> settle_then_end(DeliveryWatch &watch,
                                             std::chrono::milliseconds limit) {
  watch.check(false);
  if (watch.waiting()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    // On a live link the acknowledgement comes within a round trip: look often at first.
    std::chrono::milliseconds pause{1};
    while (watch.waiting() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(pause);
      boost::system::error_code ignored;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      watch.check(false);
      // Pauses grow 1, 2, 4, 8, 16, 32 ms, then stay at 50 ms until the limit.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  // Also reached when the limit runs out; end then reports as lost whatever is still unproven.
  watch.end();
}

} // namespace tarvelo::rt
