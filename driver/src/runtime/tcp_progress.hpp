#pragma once
// The kernel's own account of a TCP connection's bytes. Kept apart from the asynchronous
// runtime's headers: the kernel's TCP header that holds these counters and the C library's
// cannot be included together.

#include <cstdint>
#include <optional>

namespace tarvelo::rt {

// Where a connected TCP socket stands, in bytes counted from a fixed start per direction.
struct TcpProgress {
  std::uint64_t acked = 0;    // our bytes that the peer's TCP has acknowledged
  std::uint64_t queued = 0;   // our bytes not yet acknowledged, unsent ones included
  std::uint64_t received = 0; // the peer's bytes that have arrived
  std::uint64_t unread = 0;   // of those, the ones we have not read yet
  bool peer_ended = false;    // the peer's FIN or reset has arrived
  bool over = false;          // nothing more can be acknowledged: reset, or closed

  std::uint64_t sent_end() const { return acked + queued; }
  std::uint64_t read_end() const { return received - unread; }
};

// One consistent reading of the counters; none when the socket is not a TCP socket.
std::optional<TcpProgress> tcp_progress(int socket_fd);

} // namespace tarvelo::rt
