#pragma once
// The service's main task: logging, configuration, banner, cloud link, HTTP server.

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tarvelo {

// 47 × "═" (U+2550).
inline constexpr std::string_view BANNER_RULE = "═══════════════════════════════════════════════";
inline constexpr std::string_view BANNER_NAME = "  Tarvelo Driver  v1.0.0";
inline constexpr std::string_view MOCK_NOTICE =
    "[init] MCF_MOCK actif — communications série simulées";

// Brings the service up in its fixed order, then serves; runs on the main thread.
boost::asio::awaitable<void> run_service();

// The WARN notice that the simulated MCF answers in place of the device.
void log_mock_notice();

} // namespace tarvelo
