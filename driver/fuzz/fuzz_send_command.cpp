// The bytes that come back over the line during one exchange: SYN and NAK before an
// answer, answers cut anywhere, garbage, silence. The line is a socket pair whose far end
// already holds the whole input; the exchange's clock is a counter, so that the answer
// limit comes after a bounded number of reads instead of after real seconds.
#include "driver/serial.hpp"
#include "logging/logging_filter.hpp"
#include "logging/logging_install.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using namespace tarvelo;

// The far end's buffer must take the whole input at once.
constexpr std::size_t INPUT_LIMIT = 16 * 1024;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log::install(*log::Filter::parse("trace"), false, ::open("/dev/null", O_WRONLY));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > INPUT_LIMIT)
    return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    std::abort();
  const int far = ends[1];
  if (size > 0 && ::write(far, data, size) != static_cast<ssize_t>(size))
    std::abort();

  std::chrono::steady_clock::time_point tick{};
  mcf::ExchangeTiming timing;
  timing.response_timeout = std::chrono::seconds(64);
  timing.now = [&tick] { return tick += std::chrono::seconds(1); };

  mcf::SerialPort port(ends[0], std::chrono::milliseconds(0));
  auto answer = mcf::send_command(port, 0xC1, "", timing);
  if (!answer) {
    const ErrorKind kind = answer.error().kind();
    if (kind != ErrorKind::Serial && kind != ErrorKind::Nak && kind != ErrorKind::Timeout)
      std::abort();
  }
  ::close(far);
  return 0;
}
