#pragma once
// The request log: one INFO line per answered request.

#include "logging/event.hpp"
#include "server/http/http.hpp"

#include <chrono>
#include <span>

namespace tarvelo::server {

// Whether the line would be written, inside `spans` (the request's, when enabled).
bool request_log_enabled(std::span<const log::Span> spans);

// Logs "[http] METHOD PATH → STATUS (Nms)" for an answered request, inside the current
// spans. The method and path are "-" for the refusal of a head whose request line could not
// be read.
void log_request(const Request &request, unsigned status, std::chrono::milliseconds elapsed);

} // namespace tarvelo::server
