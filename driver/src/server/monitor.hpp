#pragma once
// The HTTP framework's own log events: request monitoring (a span per request, an ERROR
// event for every 5xx answer), accept errors and body refusals. They are written under
// targets of their own, outside the service's tree.

#include "logging/event.hpp"
#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <span>
#include <string_view>

namespace tarvelo::server {

inline constexpr std::string_view TARGET_TRACE = "http::trace";
inline constexpr std::string_view TARGET_ACCEPT = "http::server";
inline constexpr std::string_view TARGET_REJECTION = "http::rejection";

// Runs a handler's work inside `spans` (the request's, enabled): every event that it writes
// on a worker carries them, and nothing that other coroutines run on the same thread
// meanwhile does.
boost::asio::awaitable<Answer> run_in_spans(std::span<const log::Span> spans,
                                            boost::asio::awaitable<Answer> work);

// The end of a request's monitoring, inside `spans`: the DEBUG event "finished processing
// request" and, for a 5xx status, the ERROR event "response failed".
void report_answer(std::span<const log::Span> spans, unsigned status,
                   std::chrono::milliseconds latency);

// The TRACE event of a body refused before its handler runs.
void log_rejection();

} // namespace tarvelo::server
