#include "server/server.hpp"

#include "config/config.hpp"
#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "server/connection.hpp"
#include "server/connection_limits.hpp"
#include "server/listener.hpp"
#include "server/monitor.hpp"
#include "server/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{1000};
// The line that says the cap was reached comes at most this often.
constexpr std::chrono::seconds CAP_REACHED_LOG_INTERVAL{10};
constexpr std::size_t OWN_MAPPING_THRESHOLD_BYTES = 128 * 1024;
// A burst of at least this many open connections is followed by a trim of the heap.
constexpr std::size_t TRIM_AFTER_CONNECTIONS = 256;

[[noreturn]] void stop_process(std::string_view what, std::string_view why) {
  rt::stop_for_failure(fmt::format("{}: {}", what, why));
}

void log_start_lines(const std::string &url) {
  const auto line = [](std::string text) { log::emit(log::Level::Info, log::TARGET_SERVER, text); };
  if (!log::enabled(log::Level::Info, log::TARGET_SERVER))
    return;
  line(fmt::format("[server] Driver MCF démarré → {}", url));
  line("[server] Endpoints :");
  line(fmt::format("  GET  {}/health", url));
  line(fmt::format("  GET  {}/check          — connectivité MCF", url));
  line(fmt::format("  GET  {}/info           — infos device + contribuable", url));
  line(fmt::format("  GET  {}/ports          — liste ports série", url));
  line(fmt::format("  POST {}/bill           — créer une facture", url));
}

// Errors that concern the one connection being accepted, not the listener.
bool concerns_one_connection(const boost::system::error_code &error) {
  return error == asio::error::connection_refused || error == asio::error::connection_aborted ||
         error == asio::error::connection_reset;
}

// The open connections, counted against their cap. Connections end on any worker thread;
// the accept loop, finding no free place, waits for a wake-up posted to its own executor.
class ConnectionPlaces : public std::enable_shared_from_this<ConnectionPlaces> {
public:
  ConnectionPlaces(asio::any_io_executor executor, std::size_t cap)
      : executor_(executor), wake_(executor), cap_(cap) {}

  // Returns once a connection may be accepted; on the accept loop's executor. At the cap, a
  // connection waiting to be accepted gets the place of the one idle longest; with none
  // idle, it waits until a connection ends or becomes idle.
  asio::awaitable<void> take(tcp::acceptor &listener) {
    while (open_.load(std::memory_order_acquire) >= cap_) {
      log_cap_reached();
      auto [error] = co_await listener.async_wait(tcp::acceptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
      if (error)
        break; // the accept that follows meets the same error
      if (open_.load(std::memory_order_acquire) < cap_)
        break;
      const auto wake_me = [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->wake();
      };
      if (!IdleConnections::close_longest(wake_me))
        IdleConnections::on_room_wanted(wake_me);
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::size_t open = open_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (open > peak_.load(std::memory_order_relaxed))
      peak_.store(open, std::memory_order_relaxed); // only this loop raises it
  }

  // From any thread, once a connection has ended.
  void give_back() {
    const std::size_t before = open_.fetch_sub(1, std::memory_order_acq_rel);
    if (before >= cap_)
      wake();
    // A burst of connections leaves freed memory scattered over the allocator's arenas,
    // which it keeps; once most of the burst is gone, it is given back. Rare, and brief
    // enough to do on the worker that sees it.
    const std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak >= TRIM_AFTER_CONNECTIONS && before - 1 <= peak / 4 &&
        peak_.exchange(0, std::memory_order_relaxed) == peak)
      ::malloc_trim(0);
  }

private:
  // From any thread.
  void wake() {
    asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  void log_cap_reached() {
    const auto now = std::chrono::steady_clock::now();
    if (cap_logged_ && now - *cap_logged_ < CAP_REACHED_LOG_INTERVAL)
      return;
    cap_logged_ = now;
    log::warn(TARGET_ACCEPT,
              "open connections at their limit of {}: a new one takes the place of the one "
              "idle longest, or waits",
              cap_);
  }

  asio::any_io_executor executor_;
  asio::steady_timer wake_; // used on `executor_` only
  std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0}; // the most open since the last trim
  std::optional<std::chrono::steady_clock::time_point> cap_logged_; // on `executor_`
};

// The descriptors the process holds now.
std::size_t open_descriptors() {
  DIR *folder = ::opendir("/proc/self/fd");
  if (folder == nullptr)
    return 0;
  std::size_t count = 0;
  while (const dirent *entry = ::readdir(folder))
    if (entry->d_name[0] != '.')
      ++count;
  ::closedir(folder);
  return count > 0 ? count - 1 : 0; // not the folder's own
}

// Half the descriptors that the service has not taken by the time it listens (its worker
// loops, the listener, the standard streams), so that the device, the cloud link and the
// log always find one; and no more than MAX_OPEN_CONNECTIONS.
std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return MAX_OPEN_CONNECTIONS;
  const std::size_t taken = open_descriptors();
  const std::size_t free = limit.rlim_cur > taken ? limit.rlim_cur - taken : 0;
  return std::clamp<std::size_t>(free / 2, 1, MAX_OPEN_CONNECTIONS);
}

std::string describe_fault(const std::exception_ptr &fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception &error) {
    return error.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// Accepts until the listener itself is gone; each connection runs on the worker threads.
// Past the cap, new connections wait in the listen backlog until one ends.
asio::awaitable<std::string> accept_connections(tcp::acceptor &listener,
                                                std::shared_ptr<const App> app, std::size_t cap) {
  const auto pause = hooks::shortened(hooks::time_seams().accept_error_pause, ACCEPT_ERROR_PAUSE);
  asio::steady_timer timer(listener.get_executor());
  // Shared with the connections' ends, which may come after this loop has stopped.
  auto places = std::make_shared<ConnectionPlaces>(listener.get_executor(), cap);
  for (;;) {
    co_await places->take(listener);
    const asio::any_io_executor worker = rt::next_worker();
    boost::system::error_code error;
    tcp::socket socket(worker);
    try {
      std::tie(error, socket) =
          co_await listener.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error &fault) {
      error = fault.code(); // a connection that could not be set up, as an accept error
    }
    if (!error) {
      auto executor = socket.get_executor();
      // A connection ends on its own; a fault that escapes it ends only that connection.
      asio::co_spawn(executor, serve_connection(tcp::socket(std::move(socket)), app),
                     [places](std::exception_ptr fault) {
                       places->give_back();
                       if (fault)
                         log::error(TARGET_ACCEPT, "connection ended by a fault: {}",
                                    log::escaped(describe_fault(fault)));
                     });
      continue;
    }
    places->give_back();
    if (concerns_one_connection(error))
      continue;
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
      co_return describe_system_error(error);
    log::error(TARGET_ACCEPT, "accept error: {}", describe_system_error(error));
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}
} // namespace

asio::awaitable<void> start_server() {
  const Config &config = get_config();
  const std::string listen_address = fmt::format("{}:{}", config.driver_host, config.driver_port);
  const std::string url = fmt::format("http://{}:{}", config.driver_host, config.driver_port);
  // Request bodies of up to 2 MiB come and go in bursts: buffers from this size up get
  // mappings of their own, given back to the system when freed. The allocator would else
  // raise this threshold after the first such buffer is freed and keep the memory of a
  // burst for the rest of the process's life.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(OWN_MAPPING_THRESHOLD_BYTES));
  // Built before the bind, so that the application is complete before a port is open.
  auto app = std::make_shared<const App>(build_router());

  auto listener = co_await bind_listener(listen_address);
  if (!listener)
    stop_process("Impossible de démarrer le serveur TCP", listener.error());
  // From the limit in force at start and what is taken by then, before the start lines say
  // that the server is up.
  const std::size_t cap = connection_cap();
  log_start_lines(url);

  const std::string failure = co_await accept_connections(*listener, std::move(app), cap);
  stop_process("Le serveur HTTP a échoué", failure);
}

} // namespace tarvelo::server
