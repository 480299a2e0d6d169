#pragma once
// The service's main task.

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tarvelo {

inline constexpr std::string_view BANNER_RULE = "═══════════════════════════════════════════════";
static_assert(BANNER_RULE.size() == 47 * std::string_view("═").size());
inline constexpr std::string_view BANNER_NAME = "  Tarvelo Driver  v1.0.0";
inline constexpr std::string_view MOCK_NOTICE =
    "[init] MCF_MOCK actif — communications série simulées";

// Brings the service up in its fixed order, then serves; runs on the main thread.
boost::asio::awaitable<void> run_service();

void log_mock_notice();

} // namespace tarvelo
