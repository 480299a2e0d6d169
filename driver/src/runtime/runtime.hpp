#pragma once
// The asynchronous runtime: worker threads for connections and the cloud link, and a
// pool of blocking threads for device work, awaited without holding a worker.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvelo::rt {

inline constexpr std::size_t BLOCKING_POOL_MAX_THREADS = 512;
inline constexpr const char *WORKER_THREADS_SETTING = "TARVELO_WORKER_THREADS";
// Long enough that a burst of requests reuses its threads, short enough that an idle
// service gives its memory back.
inline constexpr std::chrono::milliseconds BLOCKING_IDLE_RETIRE{10'000};

// The number of worker threads: the setting's value (null when absent) when it is a
// whole number above 0, else an error text naming the setting; `processors` when absent.
std::expected<std::size_t, std::string> worker_count(const char *setting, std::size_t processors);

// The processors this process may run on (its CPU affinity), at least 1.
std::size_t available_processors();

// Each worker thread runs an io_context of its own, so that connections on different
// threads never contend on one scheduler lock; under a descriptor limit too small for that,
// threads share fewer of them (event_loop_count). The cloud link runs on the first.
// next_worker() hands the loops out in turn for new connections: a loop's own executor
// where one thread runs it, else a strand of it, since a connection's timers and its close
// to make room rely on none of its handlers running at once.
boost::asio::io_context &first_worker();
boost::asio::any_io_executor next_worker();

// The descriptors that one worker event loop holds (its event queue, its wake-up, its timer
// and its idle connections' own queue), with room for its share of the connections; a loop
// per worker thread while the descriptor limit allows as many.
inline constexpr std::uint64_t DESCRIPTORS_PER_EVENT_LOOP = 16;
std::size_t event_loop_count(std::size_t worker_threads, std::uint64_t descriptor_limit);

// The worker threads running the worker contexts, and the run-to-completion call of the main
// task.
class Runtime {
public:
  // Starts the worker threads; the error is the system's description of what failed.
  static std::expected<Runtime, std::string> build(std::size_t worker_threads);

  Runtime(Runtime &&) noexcept;
  Runtime &operator=(Runtime &&) = delete;
  // Stops the workers and waits for them.
  ~Runtime();

  // Runs `task` on the calling thread until it ends; the error describes a fault that
  // escaped it.
  std::expected<void, std::string> block_on(boost::asio::awaitable<void> task);

  std::size_t worker_threads() const { return threads_.size(); }

private:
  Runtime() = default;
  void stop();

  std::vector<std::thread> threads_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
};

// How a blocking job ended when it did not return: a fault escaped it, it never ran, or
// its awaiter stopped waiting.
struct JobFailure {
  std::uint64_t id = 0;
  bool cancelled = false;
  std::optional<std::string> message;

  // "task 7 failed with message \"...\"", "task 7 failed", "task 7 was cancelled".
  std::string to_string() const;
};

// Threads started on demand up to a cap; idle ones retire; jobs queue beyond the cap.
class BlockingPool {
public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads = BLOCKING_POOL_MAX_THREADS,
                        std::chrono::milliseconds idle_retire = BLOCKING_IDLE_RETIRE);
  BlockingPool(const BlockingPool &) = delete;
  BlockingPool &operator=(const BlockingPool &) = delete;
  // Queued and running jobs still run to their end; the threads then retire at once.
  ~BlockingPool();

  // Queues the job; fails (with the system's reason) only when no thread exists to run
  // it and none can be started.
  std::expected<void, std::string> submit(Job job);

  // The process-wide pool. It is never destroyed, so jobs still running when the
  // process exits touch no destroyed state.
  static BlockingPool &global();

  std::size_t max_threads() const { return max_threads_; }
  std::size_t thread_count() const;

private:
  struct State;
  static void serve(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::size_t max_threads_;
};

std::uint64_t next_job_id();
std::optional<std::string> describe_exception(const std::exception_ptr &fault);

namespace detail {

// The awaiting side of one blocking job. Completed once: by the job's end, or earlier by
// a terminal cancellation of the awaiter, after which the job's result is dropped.
template <class Handler, class Outcome>
class PendingJob : public std::enable_shared_from_this<PendingJob<Handler, Outcome>> {
public:
  explicit PendingJob(Handler handler)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  // Lets a terminal cancellation of the awaiter complete the wait at once. Only a weak
  // reference goes into the slot, so the slot never keeps the job's state alive.
  void watch_cancellation(std::uint64_t id) {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected())
      return;
    slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type type) {
      if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none)
        return;
      if (auto self = weak.lock())
        self->complete(std::unexpected(JobFailure{id, true, std::nullopt}));
    });
  }

  void complete(Outcome outcome) {
    std::unique_lock lock(mutex_);
    if (!handler_)
      return;
    auto handler = std::move(*handler_);
    auto work = std::move(*work_);
    handler_.reset();
    work_.reset();
    lock.unlock();
    boost::asio::post(work.get_executor(),
                      [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                      });
    // The guard goes only once post has returned: until then the awaiting context may
    // not run out of work and be destroyed under the posting thread.
    work.reset();
  }

private:
  using Work = decltype(boost::asio::make_work_guard(
      boost::asio::get_associated_executor(std::declval<Handler &>())));
  std::mutex mutex_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

} // namespace detail

// Awaiting under GCC 12: an owning temporary written inside a co_await expression (a job, a
// capturing lambda, a text yielded into a braced initialiser) is destroyed twice, or freed
// before it is used. Every such value is named before it is awaited; the places that do so
// say "named before the co_await (see rt::run_blocking)".
//
// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor
// with the job's value, or with a JobFailure when a fault escaped the job or it could not
// be started. The job always runs to its end; if its awaiter is cancelled (terminal
// cancellation) the wait ends at once with a cancelled JobFailure and the job's result is
// dropped when it comes.
template <class F, class R = std::invoke_result_t<F &>>
boost::asio::awaitable<std::expected<R, JobFailure>>
run_blocking(F job, BlockingPool &pool = BlockingPool::global()) {
  using Outcome = std::expected<R, JobFailure>;
  auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
    using Pending = detail::PendingJob<decltype(handler), Outcome>;
    const std::uint64_t id = next_job_id();
    auto pending = std::make_shared<Pending>(std::move(handler));
    pending->watch_cancellation(id);
    auto submitted = pool.submit([pending, id, job = std::move(job)]() mutable {
      Outcome outcome = [&]() -> Outcome {
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            return {};
          } else {
            return job();
          }
        } catch (...) {
          return std::unexpected(
              JobFailure{id, false, describe_exception(std::current_exception())});
        }
      }();
      pending->complete(std::move(outcome));
    });
    if (!submitted)
      pending->complete(
          std::unexpected(JobFailure{id, false, "failed to spawn thread: " + submitted.error()}));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Outcome)>(std::move(initiate),
                                                                boost::asio::use_awaitable);
}

} // namespace tarvelo::rt
