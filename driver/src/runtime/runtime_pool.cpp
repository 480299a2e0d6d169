#include "runtime/runtime.hpp"

#include "text/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvelo::rt {

namespace {

std::atomic<std::uint64_t> job_counter{1};

} // namespace

struct BlockingPool::State {
  explicit State(std::chrono::milliseconds retire) : idle_retire(retire) {}

  const std::chrono::milliseconds idle_retire;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;
};

// One pool thread: runs queued jobs, retires after an idle spell (at once when the pool
// is gone and nothing is queued).
void BlockingPool::serve(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    const bool got = state->wake.wait_for(lock, state->idle_retire,
                                          [&] { return !state->queue.empty() || state->closing; });
    --state->idle;
    if (!got || state->queue.empty()) {
      --state->threads;
      return;
    }
    Job next = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      next();
    } catch (...) {
      // A raw job's fault has nobody to go to; the thread lives on for the next job.
    }
    next = nullptr; // drop what the job captured outside the lock
    lock.lock();
  }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : state_(std::make_shared<State>(idle_retire)),
      max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
}

BlockingPool &BlockingPool::global() {
  static BlockingPool *pool = new BlockingPool(BLOCKING_POOL_MAX_THREADS);
  return *pool;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::expected<void, std::string> BlockingPool::submit(Job job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // Idle threads that were woken but have not taken their job yet still count as idle,
  // so this compares them with every queued job, not just the new one.
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return {};
  }
  if (state_->threads >= max_threads_)
    return {}; // queued until a thread frees up
  try {
    std::thread(serve, state_).detach();
    ++state_->threads;
  } catch (const std::exception &e) {
    if (state_->threads == 0) {
      state_->queue.pop_back();
      if (const auto *system = dynamic_cast<const std::system_error *>(&e))
        return std::unexpected(system->code().message());
      return std::unexpected(std::string(e.what()));
    }
    // The threads already running will take the job.
  }
  return {};
}

std::uint64_t next_job_id() { return job_counter.fetch_add(1, std::memory_order_relaxed); }

std::optional<std::string> describe_exception(const std::exception_ptr &fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception &e) {
    return std::string(e.what());
  } catch (const std::string &s) {
    return s;
  } catch (const char *s) {
    return std::string(s);
  } catch (...) {
    return std::nullopt;
  }
}

std::string JobFailure::to_string() const {
  if (cancelled)
    return fmt::format("task {} was cancelled", id);
  if (!message)
    return fmt::format("task {} failed", id);
  std::string out = fmt::format("task {} failed with message ", id);
  text::append_debug_quoted(out, *message);
  return out;
}

} // namespace tarvelo::rt
