#include "runtime/tcp_progress.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarvelo::rt {
namespace {
// The kernel's connection states, as TCP_INFO reports them.
enum : unsigned char {
  STATE_TIME_WAIT = 6,
  STATE_CLOSE = 7,
  STATE_CLOSE_WAIT = 8,
  STATE_LAST_ACK = 9,
  STATE_CLOSING = 11,
};
} // namespace

std::optional<TcpProgress> tcp_progress(int socket_fd) {
  // The queue lengths and the cumulative counters come from separate calls; an
  // acknowledgement or a segment landing between them would shift one against the other, so
  // the reading is kept only when the queues did not move around the counters.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int outq_before = 0, inq_before = 0, outq_after = 0, inq_after = 0;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::ioctl(socket_fd, SIOCOUTQ, &outq_before) != 0 ||
        ::ioctl(socket_fd, SIOCINQ, &inq_before) != 0 ||
        ::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        ::ioctl(socket_fd, SIOCOUTQ, &outq_after) != 0 ||
        ::ioctl(socket_fd, SIOCINQ, &inq_after) != 0)
      return std::nullopt;
    if (outq_before != outq_after || inq_before != inq_after)
      continue;
    TcpProgress progress;
    progress.acked = info.tcpi_bytes_acked;
    progress.queued = static_cast<std::uint64_t>(std::max(outq_after, 0));
    progress.received = info.tcpi_bytes_received;
    progress.unread = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(inq_after, 0)),
                                              progress.received);
    switch (info.tcpi_state) {
    case STATE_CLOSE:
      progress.over = true;
      progress.peer_ended = true;
      break;
    case STATE_CLOSE_WAIT:
    case STATE_LAST_ACK:
    case STATE_CLOSING:
    case STATE_TIME_WAIT:
      progress.peer_ended = true;
      break;
    default:
      break;
    }
    return progress;
  }
  return std::nullopt;
}

} // namespace tarvelo::rt
