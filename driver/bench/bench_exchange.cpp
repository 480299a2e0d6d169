// One command exchange over a pseudo-terminal with an instant peer, against the bare
// write-then-read round trip of the same bytes over the same pair: what the exchange itself
// adds (frame building, sequence number, polling, answer checks) on top of the line.
#include "answer_frames.hpp"
#include "driver/protocol/frame.hpp"
#include "driver/serial.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace tarvelo::mcf;

// The one answer of the peer: "OK" to the information command, every status byte 0x80.
std::string answer_frame() {
  return tarvelo::mcf::testing::answer_frame(0x20, 0xC1, "OK",
                                             {0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
}

// Answers every request frame at once with the same answer, until the master is closed.
class InstantPeer {
public:
  InstantPeer() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      std::abort();
    path_ = name;
    thread_ = std::thread([this] { serve(); });
  }
  ~InstantPeer() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string &path() const { return path_; }

private:
  void serve() {
    const std::string answer = answer_frame();
    std::array<char, 512> chunk;
    while (!stop_) {
      pollfd entry{master_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0)
        continue;
      const ssize_t got = ::read(master_, chunk.data(), chunk.size());
      if (got <= 0)
        return;
      for (ssize_t i = 0; i < got; ++i)
        if (static_cast<std::uint8_t>(chunk[i]) == ETX &&
            ::write(master_, answer.data(), answer.size()) < 0)
          return;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SendCommand(benchmark::State &state) {
  InstantPeer peer;
  auto port = open_serial_path(peer.path(), 115200);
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
  InstantPeer peer;
  auto port = open_serial_path(peer.path(), 115200);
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
