#include "service.hpp"

#include "config.hpp"
#include "logging.hpp"

namespace tarvelo {

boost::asio::awaitable<void> run_service() {
  log::init_logging();
  const Config &config = get_config();
  log::info(log::TARGET_MAIN, "  Tarvelo Driver  v1.0.0");
  if (config.mcf_mock)
    log::warn(log::TARGET_MAIN, "[init] MCF_MOCK actif — communications série simulées");
  co_return;
}

} // namespace tarvelo
