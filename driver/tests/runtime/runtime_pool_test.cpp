/*
 * Tests BlockingPool and run_blocking, which run a callable on pool threads and hand the awaiting
 * coroutine a std::expected holding the value or a JobFailure. Gate is a
 * mutex-and-condition-variable latch. Jobs block on it so a test can count how many are held at
 * once and release them together. eventually polls a condition with a deadline, and run drives one
 * coroutine to completion on a private io_context. The cases cover delivery of values and
 * failures, where the awaiter resumes, the thread cap, reuse and retirement of threads, jobs that
 * outlive their pool or awaiter, cancellation, and the failure texts.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarvelo::rt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A door that jobs wait at until the test opens it.
class Gate {
public:
  // open_ is never reset, so once opened every later pass returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The waiter is counted before blocking, and notify_all wakes wait_for_waiting callers that are
  // watching the count. The count drops only after release, so waiting() reports jobs still held.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Returns false if fewer than count jobs have reached the gate within limit; the gate holds
  // jobs, so the count only falls after open.
  bool wait_for_waiting(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Opens the gate after `limit` unless the test did, so that a broken wait fails the
  // test instead of hanging it.
  std::jthread open_after(std::chrono::milliseconds limit) {
    // The thread sets open_ after the wait whichever way the wait ends, releasing any held job at
    // the latest after limit. The jthread is joined when the returned object is destroyed.
    return std::jthread([this, limit](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, limit, [&] { return open_ || stop.stop_requested(); });
      open_ = true;
      changed_.notify_all();
    });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// The last check after the deadline counts a predicate that became true during the final 5ms
// sleep.
template <class Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// Runs one coroutine to its end on a fresh io_context on this thread.
template <class T> T run(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> out;
  // The handler rethrows a fault, so a failing coroutine makes context.run() throw on this thread
  // instead of leaving out empty.
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr fault, T value) {
    if (fault)
      std::rethrow_exception(fault);
    out = std::move(value);
  });
  context.run();
  return std::move(*out);
}

// Covers a plain value, a move-only value, a void callable (which yields an engaged expected), and
// a std::exception whose quotes come back escaped inside the quoted message.
TEST(RunBlocking, DeliversValueAndFailure) {
  BlockingPool pool(4);
  const auto value = run(run_blocking([] { return 42; }, pool));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  const auto moved = run(run_blocking([] { return std::make_unique<int>(7); }, pool));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 7);

  bool ran = false;
  const auto nothing = run(run_blocking([&] { ran = true; }, pool));
  EXPECT_TRUE(nothing.has_value());
  EXPECT_TRUE(ran);

  const auto thrown =
      run(run_blocking([]() -> int { throw std::runtime_error("boom \"x\""); }, pool));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_FALSE(thrown.error().cancelled);
  EXPECT_EQ(thrown.error().message, "boom \"x\"");
  EXPECT_EQ(thrown.error().to_string(), "task " + std::to_string(thrown.error().id) +
                                            " failed with message \"boom \\\"x\\\"\"");

  // A thrown value that is not a std::exception yields a failure whose text has no message part.
  const auto odd = run(run_blocking([]() -> int { throw 5; }, pool));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().to_string(), "task " + std::to_string(odd.error().id) + " failed");
}

// With one thread on the context, the second coroutine can only poll the gate if the first one's
// co_await gave the thread up while its job was held.
TEST(RunBlocking, ResumesOnTheAwaitingExecutorWithoutHoldingIt) {
  BlockingPool pool(4);
  asio::io_context context; // one thread: a held thread would stop everything else
  Gate gate;
  std::thread::id context_thread, job_thread, resumed_on;
  bool other_work_ran_while_waiting = false;

  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto r = co_await run_blocking(
            [&] {
              job_thread = std::this_thread::get_id();
              gate.pass();
              return 1;
            },
            pool);
        EXPECT_TRUE(r.has_value());
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Runs while the first coroutine waits for its job, then lets the job finish.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The job can only finish after gate.open, so this loop running at all proves the context
        // thread was free during the wait.
        while (gate.waiting() == 0) {
          timer.expires_after(2ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        other_work_ran_while_waiting = true;
        gate.open();
      },
      asio::detached);
  // The context runs on a separate thread so its id can be recorded and compared with the job's
  // thread and the thread where the awaiter resumed.
  std::thread runner([&] {
    context_thread = std::this_thread::get_id();
    context.run();
  });
  runner.join();

  EXPECT_TRUE(other_work_ran_while_waiting);
  EXPECT_EQ(resumed_on, context_thread);
  EXPECT_NE(job_thread, context_thread);
}

// Six jobs go to a pool capped at two. Each job records the peak of concurrently running jobs in
// most and holds at the gate.
TEST(BlockingPool, CapIsHonouredAndJobsQueue) {
  BlockingPool pool(2);
  Gate gate;
  std::atomic<int> running{0}, most{0}, finished{0};
  asio::io_context context;
  for (int i = 0; i < 6; ++i)
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto r = co_await run_blocking(
              [&] {
                const int now = ++running;
                int seen = most.load();
                // On failure, compare_exchange_weak reloads seen, and the loop ends once most is
                // at least now. For example, with now 2 and seen 1, the store makes most 2.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                gate.pass();
                --running;
              },
              pool);
          EXPECT_TRUE(r.has_value());
          ++finished;
        },
        asio::detached);
  std::thread runner([&] { context.run(); });

  ASSERT_TRUE(gate.wait_for_waiting(2));
  // If waiting is still 2 and thread_count is 2 after this pause, the other four jobs were queued,
  // not given new threads.
  std::this_thread::sleep_for(50ms); // room for a third thread, were the cap broken
  EXPECT_EQ(gate.waiting(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  runner.join();
  EXPECT_EQ(finished.load(), 6);
  // A peak of exactly 2 shows both the cap and that two jobs really ran together.
  EXPECT_EQ(most.load(), 2);
}

// Each job is awaited before the next one starts, and the pause lets its thread go idle. The
// single thread_count then shows idle threads take new jobs.
TEST(BlockingPool, IdleThreadsAreReused) {
  BlockingPool pool(8);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run(run_blocking([] { return 0; }, pool)).has_value());
    std::this_thread::sleep_for(30ms); // the thread goes back to waiting
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, IdleThreadsRetire) {
  // Three threads held at once must all be gone within five seconds of their jobs ending, with
  // 100ms given as the second constructor argument.
  BlockingPool pool(8, 100ms);
  Gate gate;
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 3; ++i) {
    // Holding the promise through a shared_ptr makes the lambda copyable, though std::promise
    // itself is move-only.
    auto done = std::make_shared<std::promise<void>>();
    jobs.push_back(done->get_future());
    ASSERT_TRUE(pool.submit([&gate, done] {
                      gate.pass();
                      done->set_value();
                    })
                    .has_value());
  }
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  for (auto &job : jobs)
    job.wait();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }, 5s));
}

// With a cap of one, the first job holds the only thread and two jobs queue. The scope ends while
// it is held, so the test could not finish if destroying the pool waited for that job. All three
// running afterwards shows queued jobs still run after the pool is gone.
TEST(BlockingPool, QueuedJobsOutliveThePool) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pool.submit([&] {
                        gate.pass();
                        ++ran;
                      })
                      .has_value());
    ASSERT_TRUE(gate.wait_for_waiting(1));
  }
  gate.open();
  EXPECT_TRUE(eventually([&] { return ran.load() == 3; }, 5s));
}

// A result that counts its destruction, to see that a dropped result is released.
struct Tracked {
  // gone points at a counter owned by the test, which outlives every Tracked.
  explicit Tracked(std::atomic<int> &gone) : gone(&gone) {}
  // The move nulls the source's pointer, so only the last owner counts its destruction;
  // results_dropped reaching 1 means exactly one release across all moves.
  Tracked(Tracked &&other) noexcept : gone(std::exchange(other.gone, nullptr)) {}
  ~Tracked() {
    if (gone)
      ++*gone;
  }
  std::atomic<int> *gone;
};

// The || operator ends with whichever operation finishes first. Index 1 is the timer, which fires
// after 20ms while the job is still held. After the gate opens, the job still runs to its end and
// its unread Tracked result is destroyed once.
TEST(RunBlocking, JobOutlivesItsAwaiter) {
  using namespace asio::experimental::awaitable_operators;
  BlockingPool pool(2);
  Gate gate;
  std::atomic<int> results_dropped{0};
  std::atomic<bool> job_ended{false};
  bool timer_won = false;
  // The watchdog opens the gate after five seconds even if a check fails early, so the held job
  // cannot keep the test from ending.
  auto watchdog = gate.open_after(5s);

  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The awaiter stops waiting when the timer fires first; the job goes on.
        auto first = co_await (run_blocking(
                                   [&] {
                                     gate.pass();
                                     job_ended = true;
                                     return Tracked(results_dropped);
                                   },
                                   pool) ||
                               timer.async_wait(asio::use_awaitable));
        timer_won = first.index() == 1;
      },
      asio::detached);
  // run() returns here because nothing waits for the held job any longer; job_ended still being
  // false confirms the job was not waited for.
  context.run(); // returns once the coroutine is done, although the job still waits
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(job_ended.load());

  gate.open();
  EXPECT_TRUE(eventually([&] { return job_ended.load() && results_dropped.load() == 1; }, 5s));
}

// A terminal cancellation arrives through the bound slot while the job is held. The awaiter then
// gets a failure marked cancelled, and the job itself still ends once the gate opens.
TEST(RunBlocking, CancelledAwaiterGetsCancelledFailure) {
  BlockingPool pool(1);
  Gate gate;
  auto watchdog = gate.open_after(5s);
  asio::io_context context;
  asio::cancellation_signal stop;
  std::optional<std::expected<int, JobFailure>> got;
  std::atomic<bool> job_ended{false};
  asio::co_spawn(context,
                 run_blocking(
                     [&] {
                       gate.pass();
                       job_ended = true;
                       return 3;
                     },
                     pool),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&](std::exception_ptr, std::expected<int, JobFailure> r) {
                       got = std::move(r);
                     }));
  asio::steady_timer timer(context, 10ms);
  // The signal is emitted from a handler on the same context thread, 10ms after start, while the
  // job is held.
  timer.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  context.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().cancelled);
  EXPECT_EQ(got->error().to_string(), "task " + std::to_string(got->error().id) + " was cancelled");
  gate.open();
  EXPECT_TRUE(eventually([&] { return job_ended.load(); }, 5s));
}

TEST(JobFailure, Texts) {
  struct Case {
    JobFailure failure;
    const char *want;
  };
  const Case cases[] = {
      {{7, false, "boom"}, "task 7 failed with message \"boom\""},
      {{7, false, std::nullopt}, "task 7 failed"},
      {{7, true, std::nullopt}, "task 7 was cancelled"},
      {{8, false, "a\"b\\c\nd\te\r\x01\x7f"},
       "task 8 failed with message \"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\""},
      {{9, false, std::string("nul\0end", 7)}, "task 9 failed with message \"nul\\0end\""},
      {{10, false, "é \xc2\x85"}, "task 10 failed with message \"é \\u{85}\""},
      {{11, false, ""}, "task 11 failed with message \"\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.failure.to_string(), c.want);
}

// Two failing jobs on the same pool must carry different ids.
TEST(JobFailure, IdsAreDistinct) {
  BlockingPool pool(2);
  const auto a = run(run_blocking([]() -> int { throw 1; }, pool));
  const auto b = run(run_blocking([]() -> int { throw 1; }, pool));
  EXPECT_NE(a.error().id, b.error().id);
}

} // namespace
} // namespace tarvelo::rt
