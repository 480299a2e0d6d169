#include "runtime/runtime.hpp"

#include "text/text.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <sched.h>
#include <system_error>
#include <vector>

namespace tarvelo::rt {

std::expected<std::size_t, std::string> worker_count(const char *setting, std::size_t processors) {
  if (setting == nullptr)
    return processors == 0 ? 1 : processors;
  const std::string_view text(setting);
  std::size_t count = 0;
  const bool digits_only =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (!digits_only || ec != std::errc() || end != text.data() + text.size() || count == 0) {
    std::string found;
    text::append_escaped(found, text);
    return std::unexpected(fmt::format("{} must be a whole number above 0, found \"{}\"",
                                       WORKER_THREADS_SETTING, found));
  }
  return count;
}

std::size_t available_processors() {
  // Grow the set until it holds every processor the kernel knows of.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t *set = CPU_ALLOC(size);
    if (set == nullptr)
      break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL)
      break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

namespace {
struct WorkerContexts {
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::atomic<std::size_t> running{1};
  std::atomic<std::size_t> next{0};
};

WorkerContexts &worker_contexts() {
  // Never destroyed: detached tasks may still run on them while the process exits.
  static auto *set = [] {
    auto *made = new WorkerContexts;
    made->contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    return made;
  }();
  return *set;
}
} // namespace

boost::asio::io_context &workers() { return *worker_contexts().contexts.front(); }

boost::asio::io_context &next_worker() {
  WorkerContexts &set = worker_contexts();
  const std::size_t index = set.next.fetch_add(1, std::memory_order_relaxed) %
                            set.running.load(std::memory_order_relaxed);
  return *set.contexts[index];
}

std::expected<Runtime, std::string> Runtime::build(std::size_t worker_threads) {
  Runtime runtime;
  try {
    // Contexts are only ever added, before any thread runs them, so next_worker() can read
    // the list without a lock.
    WorkerContexts &set = worker_contexts();
    const std::size_t count = worker_threads == 0 ? 1 : worker_threads;
    while (set.contexts.size() < count)
      set.contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    set.running.store(count, std::memory_order_relaxed);
    for (std::size_t i = 0; i < count; ++i) {
      boost::asio::io_context &context = *set.contexts[i];
      context.restart();
      runtime.keep_.emplace_back(context.get_executor());
      runtime.threads_.emplace_back([&context] { context.run(); });
    }
  } catch (const std::system_error &e) {
    runtime.stop();
    return std::unexpected(e.code().message());
  } catch (const std::exception &e) {
    runtime.stop();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

Runtime::Runtime(Runtime &&other) noexcept
    : threads_(std::move(other.threads_)), keep_(std::move(other.keep_)) {
  other.threads_.clear();
  other.keep_.clear();
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (threads_.empty() && keep_.empty())
    return;
  keep_.clear();
  for (auto &context : worker_contexts().contexts)
    context->stop();
  for (auto &thread : threads_)
    thread.join();
  threads_.clear();
}

std::expected<void, std::string> Runtime::block_on(boost::asio::awaitable<void> task) {
  boost::asio::io_context main_context;
  std::exception_ptr fault;
  boost::asio::co_spawn(main_context, std::move(task),
                        [&fault](std::exception_ptr e) { fault = std::move(e); });
  try {
    main_context.run();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault)
    return std::unexpected(describe_exception(fault).value_or("unknown fault"));
  return {};
}

} // namespace tarvelo::rt
