/*
 * Keeps the cloud session going: after checking the configured URL and key it loops forever,
 * running one session with run_cloud_session and then waiting before the next. A session that ends
 * without error resets the wait to its initial value; a failed one waits the current delay, then
 * grows it through next_reconnect_delay.
 */
#include "ws_client/client.hpp"

#include "config/config.hpp"
#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "ws_client/session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

namespace tarvelo::cloud {

boost::asio::awaitable<void> run_cloud_client() {
  const Config &config = get_config();
  const std::string url = config.driver_wss_url;
  const std::string api_key = config.driver_api_key;
  // Either setting missing ends the task at once with one error line; it is not checked again.
  if (url.empty()) {
    log::error(log::TARGET_WS,
               "[wss] DRIVER_WSS_URL non configuré — client cloud désactivé.\n"
               "       → Configurez DRIVER_WSS_URL={}",
               EXAMPLE_WSS_URL);
    co_return;
  }
  if (api_key.empty()) {
    log::error(log::TARGET_WS,
               "[wss] DRIVER_API_KEY non configuré — client cloud désactivé.\n"
               "       → Configurez DRIVER_API_KEY={}",
               EXAMPLE_API_KEY);
    co_return;
  }
  log::info(log::TARGET_WS, "[wss] Mode cloud activé — connexion vers {}", url);

  const auto executor = co_await boost::asio::this_coro::executor;
  // Tests shorten the second that every wait is counted in; the log keeps the seconds.
  const std::chrono::milliseconds second =
      hooks::shortened(hooks::time_seams().reconnect_unit, std::chrono::seconds(1));
  const SessionSettings settings = service_session_settings();
  boost::asio::steady_timer timer(executor);
  std::uint64_t reconnect_delay = RECONNECT_DELAY_INITIAL_SECS;

  for (;;) {
    const SessionOutcome outcome = co_await run_cloud_session(url, api_key, settings);
    std::uint64_t wait_secs = reconnect_delay;
    if (outcome) {
      log::info(log::TARGET_WS, "[wss] Connexion fermée. Reconnexion dans 1s…");
      reconnect_delay = RECONNECT_DELAY_INITIAL_SECS;
      wait_secs = RECONNECT_DELAY_INITIAL_SECS;
    } else {
      // The failure text can quote what the platform sent.
      log::warn(log::TARGET_WS, "[wss] Connexion perdue : {}. Reconnexion dans {}s…",
                log::escaped(outcome.error()), reconnect_delay);
    }
    // The wait is a count of seconds times the unit, which tests may shorten.
    timer.expires_after(second * static_cast<long>(wait_secs));
    boost::system::error_code ignored;
    // The wait's error is ignored, so a cancelled or failed timer only shortens the pause and the
    // loop goes on.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    // Growth comes after the wait, so the delay logged is the one just waited.
    if (!outcome)
      reconnect_delay = next_reconnect_delay(reconnect_delay);
  }
}

} // namespace tarvelo::cloud
