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
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
constexpr std::size_t OWN_MAPPING_THRESHOLD_BYTES = 128 * 1024;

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

// Accepts until the listener itself is gone; each connection runs on the worker threads.
// Past the cap, new connections wait in the listen backlog until one ends.
asio::awaitable<std::string> accept_connections(tcp::acceptor &listener,
                                                std::shared_ptr<const App> app, std::size_t cap) {
  const auto pause = hooks::shortened(hooks::time_seams().accept_error_pause, ACCEPT_ERROR_PAUSE);
  asio::steady_timer timer(listener.get_executor());
  // Shared with the connections, whose ends may come after this loop has stopped.
  auto limits = std::make_shared<ConnectionLimits>(listener.get_executor(), cap);
  for (;;) {
    co_await limits->take(listener);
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
      // Its place, taken above, is given back when it ends.
      serve_connection(std::move(socket), app, limits);
      continue;
    }
    limits->give_back();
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
  auto app = std::make_shared<const App>(build_app());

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
