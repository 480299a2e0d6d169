/*
 * Runs blocking jobs on detached threads that are started on demand, up to max_threads_, and that
 * share one State through its mutex and condition variable. submit queues each job, then either
 * wakes an idle thread or starts a new one. A thread retires after IDLE_RETIRE_AFTER passes
 * without work. The file also numbers jobs and turns escaped exceptions into text for JobFailure.
 */
#include "runtime.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvelo::rt {

namespace {
// Long enough that a burst of requests reuses its threads, short enough that an idle
// service gives its memory back.
constexpr auto IDLE_RETIRE_AFTER = std::chrono::seconds(10);
std::atomic<std::uint64_t> job_counter{1};

void append_escaped(std::string &out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7f)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += static_cast<char>(c);
    }
  }
  out += '"';
}
} // namespace

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::size_t threads = 0;
  // Threads blocked in wait_for; submit compares this with the queue length to choose between
  // waking a thread and starting one.
  std::size_t idle = 0;
};

// A cap of 0 becomes 1, so the pool can always start a thread.
BlockingPool::BlockingPool(std::size_t max_threads)
    : state_(new State), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool &BlockingPool::global() {
  static BlockingPool *pool = new BlockingPool(BLOCKING_POOL_MAX_THREADS);
  return *pool;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::expected<void, std::string> BlockingPool::submit(Job job) {
  State *state = state_;
  std::unique_lock lock(state->mutex);
  state->queue.push_back(std::move(job));
  // For example, with 2 idle threads and 2 queued jobs, one thread is woken; with 1 idle thread
  // and 2 queued jobs, a new thread is started.
  if (state->idle >= state->queue.size()) {
    state->wake.notify_one();
    return {};
  }
  if (state->threads >= max_threads_)
    return {}; // queued until a thread frees up
  try {
    std::thread([state] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        ++state->idle;
        // This is false only when the idle time ran out with the queue still empty; the thread
        // then lowers `threads` under the lock and exits.
        bool got = state->wake.wait_for(lock, IDLE_RETIRE_AFTER,
                                        [state] { return !state->queue.empty(); });
        --state->idle;
        if (!got) {
          --state->threads;
          return;
        }
        Job next = std::move(state->queue.front());
        state->queue.pop_front();
        // The job runs without the lock, so submit and the other threads are not held up for its
        // duration.
        lock.unlock();
        next();
        next = nullptr; // drop captured state outside the lock
        lock.lock();
      }
    }).detach();
    ++state->threads;
  } catch (const std::system_error &e) {
    // With no thread alive, the job just queued could never run, so it is taken back off and the
    // error is returned; otherwise it stays queued for the running threads.
    if (state->threads == 0) {
      state->queue.pop_back();
      return std::unexpected(std::string(e.what()));
    }
  }
  return {};
}

std::uint64_t next_job_id() { return job_counter.fetch_add(1, std::memory_order_relaxed); }

// Rethrows the fault to learn its type: a std::exception yields what(), a thrown std::string or C
// string is used as the text, and any other type yields no message.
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
  append_escaped(out, *message);
  return out;
}

} // namespace tarvelo::rt
