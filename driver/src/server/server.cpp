#include "server/server.hpp"

#include "config/config.hpp"
#include "hooks/hooks.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "server/monitor.hpp"
#include "server/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{1000};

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

// Accepts until the listener itself is gone; each connection runs on the worker threads.
asio::awaitable<std::string> accept_connections(tcp::acceptor &listener,
                                                std::shared_ptr<const App> app) {
  const auto pause = hooks::duration("ACCEPT_ERROR_PAUSE", ACCEPT_ERROR_PAUSE);
  asio::steady_timer timer(listener.get_executor());
  for (;;) {
    auto [error, socket] =
        co_await listener.async_accept(rt::next_worker(), asio::as_tuple(asio::use_awaitable));
    if (!error) {
      auto executor = socket.get_executor();
      // A connection ends on its own; a fault that escapes it ends only that connection.
      asio::co_spawn(executor, serve_connection(tcp::socket(std::move(socket)), app),
                     [](std::exception_ptr) {});
      continue;
    }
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
  // Built before the bind, so that the application is complete before a port is open.
  auto app = std::make_shared<const App>(build_router());

  auto listener = co_await bind_listener(listen_address);
  if (!listener)
    stop_process("Impossible de démarrer le serveur TCP", listener.error());
  log_start_lines(url);

  const std::string failure = co_await accept_connections(*listener, std::move(app));
  stop_process("Le serveur HTTP a échoué", failure);
}

} // namespace tarvelo::server
