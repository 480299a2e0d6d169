// The worker loop's own readiness wait for idle connections, on socket pairs: a waiter wakes
// when its socket becomes readable, at once when readiness came while it was busy, with an
// error when its wait is cancelled, and is destroyed when the loop ends with it waiting.
#include "server/idle_set.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace tarvelo::server {
namespace {

using boost::system::error_code;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void send_byte() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

// Stands for a connection: what woke it, and whether the loop dropped it.
struct Probe final : IdleSet::Waiter {
  explicit Probe(IdleSet::Member *in) : member(in) {}
  void woken(const error_code &error) override { wakes.push_back(error); }
  void dropped() override {
    was_dropped = true;
    IdleSet::leave(member); // as a connection's end does
  }
  IdleSet::Member *member;
  std::vector<error_code> wakes;
  bool was_dropped = false;
};

// Runs the loop until `probe` has woken `count` times, or a second has passed.
void run_until(boost::asio::io_context &loop, const Probe &probe, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (probe.wakes.size() < count && std::chrono::steady_clock::now() < until) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(10));
  }
}

TEST(IdleSet, WakesAWaiterOnlyOnceItsSocketIsReadable) {
  boost::asio::io_context loop;
  SocketPair pair;
  IdleSet *set = IdleSet::of(loop.get_executor());
  ASSERT_NE(set, nullptr);
  IdleSet::Member *member = set->join(pair.fds[0]);
  ASSERT_NE(member, nullptr);
  Probe probe(member);
  IdleSet::drained(member); // as after a short read
  IdleSet::wait(member, &probe);
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(probe.wakes.empty());

  pair.send_byte();
  run_until(loop, probe, 1);
  EXPECT_EQ(probe.wakes, std::vector<error_code>{error_code{}});
  IdleSet::leave(member);
}

TEST(IdleSet, ReadinessThatCameWhileBusyWakesTheNextWaitAtOnce) {
  for (const bool drained_since : {false, true}) {
    SCOPED_TRACE(drained_since ? "read empty since" : "not read since");
    boost::asio::io_context loop;
    SocketPair pair;
    IdleSet::Member *member = IdleSet::of(loop.get_executor())->join(pair.fds[0]);
    Probe probe(member);
    IdleSet::drained(member);
    pair.send_byte(); // no waiter: the connection is handling a request
    loop.run_for(std::chrono::milliseconds(50));
    if (drained_since)
      IdleSet::drained(member); // its next read took the byte
    IdleSet::wait(member, &probe);
    loop.restart();
    loop.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe.wakes.size(), drained_since ? 0u : 1u);
    IdleSet::leave(member);
  }
}

TEST(IdleSet, ACancelledWaitWakesWithAnError) {
  boost::asio::io_context loop;
  SocketPair pair;
  IdleSet::Member *member = IdleSet::of(loop.get_executor())->join(pair.fds[0]);
  Probe probe(member);
  IdleSet::drained(member);
  IdleSet::wait(member, &probe);
  IdleSet::cancel(member);
  EXPECT_EQ(probe.wakes, std::vector<error_code>{boost::asio::error::operation_aborted});
  IdleSet::cancel(member); // nothing waits now
  pair.send_byte();
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe.wakes.size(), 1u);
  IdleSet::leave(member);
}

TEST(IdleSet, ALoopThatEndsDropsItsWaiters) {
  SocketPair pair;
  std::optional<Probe> waiting, handed;
  {
    boost::asio::io_context loop;
    IdleSet *set = IdleSet::of(loop.get_executor());
    waiting.emplace(set->join(pair.fds[0]));
    handed.emplace(set->join(pair.fds[1]));
    IdleSet::drained(waiting->member);
    IdleSet::wait(waiting->member, &*waiting);
    IdleSet::wait(handed->member, &*handed); // ready: handed to a wake-up not run yet
  }
  EXPECT_TRUE(waiting->was_dropped);
  EXPECT_TRUE(handed->was_dropped);
  EXPECT_TRUE(waiting->wakes.empty());
  EXPECT_TRUE(handed->wakes.empty());
}

TEST(IdleSet, ALoopThatSeveralThreadsShareHasNone) {
  boost::asio::io_context loop;
  EXPECT_EQ(IdleSet::of(boost::asio::make_strand(loop)), nullptr);
}

} // namespace
} // namespace tarvelo::server
