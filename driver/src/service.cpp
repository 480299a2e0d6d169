#include "service.hpp"

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "server/server.hpp"
#include "ws_client/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

namespace tarvelo {
namespace {

// The end of the banner's device line, formatted only when the line is written.
struct PortSuffix {
  std::string_view device_port;
};

} // namespace
} // namespace tarvelo

template <> struct fmt::formatter<tarvelo::PortSuffix> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::PortSuffix &suffix, fmt::format_context &ctx) const {
    // Blanks count as a configured port and are shown as they are.
    if (!suffix.device_port.empty())
      return fmt::format_to(ctx.out(), " (port fixé : {})", suffix.device_port);
    return fmt::format_to(ctx.out(), " (détection auto)");
  }
};

namespace tarvelo {

namespace {

// Every connection and device job holds a descriptor; the soft limit (often 1024) would
// stop them far below what the system allows the process.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
    log::event(log::Level::Debug, log::TARGET_MAIN, "[init] descriptor limit raised from {} to {}",
               soft, limit.rlim_cur);
}

void log_banner(const Config &config) {
  log::info(log::TARGET_MAIN, "{}", BANNER_RULE);
  log::info(log::TARGET_MAIN, "{}", BANNER_NAME);
  log::info(log::TARGET_MAIN, "{}", BANNER_RULE);
  log::info(log::TARGET_MAIN, "[init] MCF VID:PID = {}:{}{}", config.device_vid, config.device_pid,
            PortSuffix{config.device_port});
}

} // namespace

void log_mock_notice() { log::warn(log::TARGET_MAIN, "{}", MOCK_NOTICE); }

boost::asio::awaitable<void> run_service() {
  // Logging first, so that its settings come from the real environment and never from
  // the .env files that get_config applies.
  log::init_logging();
  const Config &config = get_config();
  log_banner(config);
  if (config.mcf_mock)
    log_mock_notice();
  raise_descriptor_limit();
  // Nobody waits for the cloud link: it reports its own problems and the local API runs on.
  if (config.driver_mode == DriverMode::Cloud)
    boost::asio::co_spawn(rt::first_worker(), cloud::run_cloud_client(), boost::asio::detached);
  co_await server::start_server();
}

} // namespace tarvelo
