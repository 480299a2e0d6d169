#pragma once
// The asynchronous runtime: worker threads for connections and the cloud link, and a
// pool of blocking threads for device work, awaited without holding a worker.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace tarvelo::rt {

inline constexpr std::size_t BLOCKING_POOL_MAX_THREADS = 512;

// How a blocking job ended when it did not return: a fault escaped it, or it never ran.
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

  explicit BlockingPool(std::size_t max_threads = BLOCKING_POOL_MAX_THREADS);
  BlockingPool(const BlockingPool &) = delete;
  BlockingPool &operator=(const BlockingPool &) = delete;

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
  State *state_;
  std::size_t max_threads_;
};

std::uint64_t next_job_id();
std::optional<std::string> describe_exception(const std::exception_ptr &fault);

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor
// with the job's value, or with a JobFailure when a fault escaped the job or it could not
// be started. The job always runs to its end; if nobody awaits it any more its result is
// dropped.
template <class F, class R = std::invoke_result_t<F &>>
boost::asio::awaitable<std::expected<R, JobFailure>> run_blocking(F job,
                                                                  BlockingPool &pool =
                                                                      BlockingPool::global()) {
  using Outcome = std::expected<R, JobFailure>;
  auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    const std::uint64_t id = next_job_id();
    auto deliver = [](auto &handler, auto &work, Outcome outcome) {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), work = std::move(work),
                                   outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    };
    // The handler and guard live in a shared cell so that a refused submit can still
    // complete the operation.
    struct Cell {
      decltype(handler) h;
      decltype(work) w;
    };
    auto cell = std::make_shared<Cell>(Cell{std::move(handler), std::move(work)});
    auto submitted = pool.submit([cell, id, deliver, job = std::move(job)]() mutable {
      Outcome outcome = [&]() -> Outcome {
        try {
          if constexpr (std::is_void_v<R>) {
            job();
            return {};
          } else {
            return job();
          }
        } catch (...) {
          return std::unexpected(JobFailure{id, false, describe_exception(std::current_exception())});
        }
      }();
      deliver(cell->h, cell->w, std::move(outcome));
    });
    if (!submitted)
      deliver(cell->h, cell->w,
              std::unexpected(JobFailure{id, false, "failed to spawn thread: " + submitted.error()}));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Outcome)>(std::move(initiate),
                                                                boost::asio::use_awaitable);
}

// The io_context whose threads run connections and the cloud link.
boost::asio::io_context &workers();

} // namespace tarvelo::rt
