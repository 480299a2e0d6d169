#include "runtime/runtime.hpp"

#include "text/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <sched.h>
#include <sys/resource.h>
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
  std::atomic<bool> shared{false}; // more threads than loops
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

boost::asio::io_context &first_worker() { return *worker_contexts().contexts.front(); }

boost::asio::any_io_executor next_worker() {
  WorkerContexts &set = worker_contexts();
  const std::size_t index = set.next.fetch_add(1, std::memory_order_relaxed) %
                            set.running.load(std::memory_order_relaxed);
  const auto executor = set.contexts[index]->get_executor();
  if (set.shared.load(std::memory_order_relaxed))
    return boost::asio::make_strand(executor);
  return executor;
}

std::size_t event_loop_count(std::size_t worker_threads, std::uint64_t descriptor_limit) {
  const std::size_t threads = worker_threads == 0 ? 1 : worker_threads;
  const std::uint64_t fit =
      std::max<std::uint64_t>(1, descriptor_limit / DESCRIPTORS_PER_EVENT_LOOP);
  return static_cast<std::size_t>(std::min<std::uint64_t>(threads, fit));
}

namespace {
// What the descriptor limit will be once the service has raised the soft limit to the hard
// one, as it does at start.
std::uint64_t usable_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return UINT64_MAX;
  const rlim_t most = std::max(limit.rlim_cur, limit.rlim_max);
  return most == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(most);
}
} // namespace

std::expected<Runtime, std::string> Runtime::build(std::size_t worker_threads) {
  Runtime runtime;
  try {
    // Contexts are only ever added, before any thread runs them, so next_worker() can read
    // the list without a lock.
    WorkerContexts &set = worker_contexts();
    const std::size_t count = worker_threads == 0 ? 1 : worker_threads;
    const std::size_t loops = event_loop_count(count, usable_descriptor_limit());
    while (set.contexts.size() < loops)
      set.contexts.push_back(std::make_unique<boost::asio::io_context>(
          loops < count ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : 1));
    // Each event loop takes its descriptors now, not when its first connection lands there:
    // a shortage met later would then end the accept that met it, and with it the server.
    for (std::size_t i = 0; i < loops; ++i)
      boost::asio::use_service<boost::asio::detail::reactor>(*set.contexts[i]);
    set.running.store(loops, std::memory_order_relaxed);
    set.shared.store(loops < count, std::memory_order_relaxed);
    for (std::size_t i = 0; i < loops; ++i) {
      boost::asio::io_context &context = *set.contexts[i];
      context.restart();
      runtime.keep_.emplace_back(context.get_executor());
    }
    // Under a descriptor limit too small for a loop per thread, threads share the loops.
    for (std::size_t i = 0; i < count; ++i) {
      boost::asio::io_context &context = *set.contexts[i % loops];
      runtime.threads_.emplace_back([&context] { context.run(); });
    }
  } catch (const std::system_error &e) {
    runtime.stop();
    return std::unexpected(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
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
