// One command exchange over a pseudo-terminal with an instant peer, against the bare
// write-then-read round trip of the same bytes over the same pair: what the exchange itself
// adds (frame building, sequence number, polling, answer checks) on top of the line.
#include "driver/protocol/frame.hpp"
#include "driver/serial.hpp"
#include "pty_mcf.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

namespace {

using namespace tarvelo::mcf;
using tarvelo::mcf::testing::PtyMcf;

// The peer's one answer, at once, whatever the request.
std::optional<std::string> answer_ok(std::uint8_t, const std::string &) { return "OK"; }

void BM_SendCommand(benchmark::State &state) {
  PtyMcf peer(answer_ok);
  auto port = open_serial_path(peer.slave_path(), 115200);
  if (!port) {
    state.SkipWithError(port.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = send_command(*port, 0xC1, "");
    if (!answer) {
      state.SkipWithError(answer.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SendCommand)->UseRealTime();

void BM_BareRoundTrip(benchmark::State &state) {
  PtyMcf peer(answer_ok);
  auto port = open_serial_path(peer.slave_path(), 115200);
  if (!port) {
    state.SkipWithError(port.error().c_str());
    return;
  }
  const std::string frame = build_request_frame(0x20, 0xC1, "");
  std::array<char, READ_CHUNK_BYTES> chunk;
  for (auto _ : state) {
    if (::write(port->fd(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("write failed");
      return;
    }
    for (bool done = false; !done;) {
      pollfd entry{port->fd(), POLLIN, 0};
      ::poll(&entry, 1, PORT_TIMEOUT_MS);
      const ssize_t got = ::read(port->fd(), chunk.data(), chunk.size());
      done = got > 0 && static_cast<std::uint8_t>(chunk[got - 1]) == ETX;
    }
  }
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
