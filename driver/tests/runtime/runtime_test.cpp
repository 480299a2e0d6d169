/*
 * Tests reading TARVELO_WORKER_THREADS into a worker count, the processor count taken from the
 * affinity mask, and the Runtime. Runtime::build starts worker threads that next_worker and
 * first_worker hand out executors for, while block_on runs a main coroutine on the calling thread
 * and reports its fault as a value. A death test in a child process checks that handlers posted to
 * one executor never overlap when several threads share each loop. Building again after the
 * previous runtime is destroyed is checked last.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarvelo::rt {
namespace {

// An absent setting falls back to the processor count, with 1 when that count is 0, and a setting
// above the processor count is taken as given. Only plain positive decimals pass: signs, spaces,
// fractions, overflow and empty text are refused, with control characters shown escaped.
TEST(WorkerCount, Setting) {
  struct Case {
    const char *setting;
    std::size_t processors;
    std::expected<std::size_t, std::string> want;
  };
  const auto refused = [](const char *shown) {
    return std::unexpected(std::string("TARVELO_WORKER_THREADS must be a whole number above 0, "
                                       "found \"") +
                           shown + "\"");
  };
  const Case cases[] = {
      {nullptr, 8, 8},
      {nullptr, 0, 1},
      {"1", 8, 1},
      {"16", 2, 16},
      {"0", 8, refused("0")},
      {"abc", 8, refused("abc")},
      {"", 8, refused("")},
      {"-2", 8, refused("-2")},
      {"+2", 8, refused("+2")},
      {" 2", 8, refused(" 2")},
      {"2.5", 8, refused("2.5")},
      {"99999999999999999999999", 8, refused("99999999999999999999999")},
      {"é", 8, refused("é")},
      {"\xff", 8, refused("\\xff")},
      {"1\n2", 8, refused("1\\n2")}, // the stop text stays one line
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(absent)");
    EXPECT_EQ(worker_count(c.setting, c.processors), c.want);
  }
}

TEST(WorkerCount, ProcessorsFollowTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // The expected count comes from this process's affinity mask, not from how many processors the
  // machine has.
  EXPECT_EQ(available_processors(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

// Sixty posts reach at most three distinct threads, none of them the test thread, before block_on
// is ever called. The main coroutine then runs on the calling thread.
TEST(Runtime, MainTaskOnTheCallingThreadWorkOnTheWorkers) {
  auto runtime = Runtime::build(3);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_EQ(runtime->worker_threads(), 3u);

  std::mutex mutex;
  std::set<std::thread::id> worker_ids;
  std::atomic<int> left{60};
  std::promise<void> all_done;
  for (int i = 0; i < 60; ++i)
    boost::asio::post(next_worker(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        std::lock_guard lock(mutex);
        worker_ids.insert(std::this_thread::get_id());
      }
      if (--left == 0)
        all_done.set_value();
    });
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(worker_ids.size(), 3u);
  EXPECT_FALSE(worker_ids.contains(std::this_thread::get_id()));

  std::thread::id task_thread;
  auto ended = runtime->block_on([&]() -> boost::asio::awaitable<void> {
    task_thread = std::this_thread::get_id();
    co_return;
  }());
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(task_thread, std::this_thread::get_id());
}

// Under a descriptor limit too small for a loop per thread, several threads run each loop;
// what one connection is handed must still run its handlers one at a time, or its timers
// and a close to make room race its reads. The exit status: 0 when they never overlapped.
int overlap_on_shared_loops() {
  // Return codes 2, 3 and 4 separate setup failures from 1, which means two handlers overlapped.
  const rlimit small{32, 32}; // two loops for eight threads
  if (::setrlimit(RLIMIT_NOFILE, &small) != 0)
    return 2;
  auto runtime = Runtime::build(8);
  if (!runtime)
    return 3;
  // One executor is taken once and all 400 handlers are posted to it. fetch_add returning nonzero
  // means another of them was already running, and the 100µs sleep widens that window.
  const auto connection = next_worker();
  constexpr int HANDLERS = 400;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> left{HANDLERS};
  std::promise<void> all_done;
  for (int i = 0; i < HANDLERS; ++i)
    boost::asio::post(connection, [&] {
      if (running.fetch_add(1) != 0)
        overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      running.fetch_sub(1);
      if (--left == 0)
        all_done.set_value();
    });
  if (all_done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return 4;
  return overlapped ? 1 : 0;
}

TEST(RuntimeDeathTest, SharedLoopsRunOneConnectionsHandlersOneAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process keeps the lowered descriptor limit away from the other tests. _Exit ends the
  // child with the result code without running destructors while runtime threads are still live.
  EXPECT_EXIT(std::_Exit(overlap_on_shared_loops()), ::testing::ExitedWithCode(0), "");
}

// A thrown exception comes back as the error string holding its what() text instead of escaping
// block_on.
TEST(Runtime, FaultOfTheMainTaskIsAValue) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  auto ended = runtime->block_on([]() -> boost::asio::awaitable<void> {
    throw std::runtime_error("broken start");
    co_return;
  }());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "broken start");
}

// The second round builds only after the first runtime is destroyed; work posted to first_worker
// must still run on the new runtime.
TEST(Runtime, BuildsAgainAfterStopping) {
  for (int round = 0; round < 2; ++round) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    std::promise<void> ran;
    boost::asio::post(first_worker(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

} // namespace
} // namespace tarvelo::rt
