#pragma once
// The cloud link: one WebSocket connection after another to the cloud platform.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace tarvelo::cloud {

inline constexpr std::uint64_t RECONNECT_DELAY_INITIAL_SECS = 1;
inline constexpr std::uint64_t RECONNECT_DELAY_MAX_SECS = 60;

// Shown to whoever has to fill in a missing setting.
inline constexpr std::string_view EXAMPLE_WSS_URL = "wss://cloud.example.com/mcf/ws";
inline constexpr std::string_view EXAMPLE_API_KEY = "krv_live_xxxxxxxxxxxx";

// The wait after the failure that follows one of `delay_secs`: doubled, capped.
constexpr std::uint64_t next_reconnect_delay(std::uint64_t delay_secs) {
  return delay_secs >= RECONNECT_DELAY_MAX_SECS / 2 ? RECONNECT_DELAY_MAX_SECS : delay_secs * 2;
}

// Checks the cloud settings, then connects and reconnects for the life of the process.
boost::asio::awaitable<void> run_cloud_client();

} // namespace tarvelo::cloud
