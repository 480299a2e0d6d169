#pragma once
// Whether an answer reached its peer, judged from the socket's own TCP counters: an answer
// counts as delivered once the peer's TCP has acknowledged its last byte. Watching costs
// nothing until an answer asks for it, and never delays the connection's next exchange.

#include "runtime/tcp_progress.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tarvelo::rt {

// How long a connection about to close waits for the peer to acknowledge an answer whose
// delivery is still unproven.
inline constexpr std::chrono::milliseconds DELIVERY_WAIT_LIMIT{5'000};

// The answers of one connection whose loss must be reported, until each is proven delivered
// or lost. Used from one strand.
class DeliveryWatch {
public:
  struct Rules {
    // The peer's end of stream before an answer was written means it left (the cloud link);
    // on HTTP a half-closed client still reads.
    bool end_of_stream_is_leaving = false;
    // Bytes the peer sent before the answer was written are read before the answer may count
    // as delivered (a close among them means the peer had left).
    bool read_through_earlier_bytes = false;
  };

  // What had come in from the peer when an answer's write started.
  struct Before {
    bool peer_ended = false;
    std::uint64_t received = 0;
  };

  // `socket_fd` gives the socket's descriptor, or -1 once it is closed (a closed descriptor's
  // number may already belong to another socket).
  DeliveryWatch(std::function<int()> socket_fd, Rules rules)
      : fd_(std::move(socket_fd)), rules_(rules) {}
  DeliveryWatch(const DeliveryWatch &) = delete;
  DeliveryWatch &operator=(const DeliveryWatch &) = delete;
  // Whatever is still unproven when the watch goes is reported lost.
  ~DeliveryWatch();

  Before before_write() const;
  // After the answer's write; `written` tells whether it completed. `on_lost` runs once, if
  // the answer turns out not delivered.
  void after_write(const Before &before, bool written, std::function<void()> on_lost);

  // Settles what the counters prove now. `read_clean`: every byte taken from the socket so
  // far has been looked at, up to a fault after which none can be, and none of them ended
  // the peer's stream.
  void check(bool read_clean);
  // The peer closed its stream (or sent its close), or the link ended otherwise: answers
  // written before our reading got through the bytes it had sent are lost, since a close may
  // have been among those bytes.
  void peer_closed();
  // Whether some answer still waits for the peer's acknowledgement, and could get it.
  bool waiting() const { return !pending_.empty(); }
  // The connection ends: what is not proven delivered is lost.
  void end();

private:
  struct Pending {
    std::uint64_t ack_target = 0;
    std::uint64_t read_target = 0;
    bool read_through = false;
    std::function<void()> on_lost;
  };
  static void lose(Pending &pending);

  std::optional<TcpProgress> progress() const;

  std::function<int()> fd_;
  Rules rules_;
  std::vector<Pending> pending_;
};

// Before a connection is closed: waits, at most `limit`, for the peer's TCP to acknowledge
// the answers still unproven, then ends the watch. The socket must stay open meanwhile.
boost::asio::awaitable<void> settle_then_end(DeliveryWatch &watch, std::chrono::milliseconds limit);

} // namespace tarvelo::rt
