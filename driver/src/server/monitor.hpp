#pragma once
// The HTTP framework's own log events: request monitoring (a span per request, an ERROR
// event for every 5xx answer), accept errors and body refusals. They are written under
// targets of their own, outside the service's tree.

#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tarvelo::server {

inline constexpr std::string_view TARGET_TRACE = "http::trace";
inline constexpr std::string_view TARGET_ACCEPT = "http::server";
inline constexpr std::string_view TARGET_REJECTION = "http::rejection";

// The outermost layer: opens the "request" span around the rest of the chain and reports
// answers with a 5xx status.
boost::asio::awaitable<Response> monitor_request(const Request &request, const Next &next);

// The TRACE event of a body refused before its handler runs.
void log_rejection();

} // namespace tarvelo::server
