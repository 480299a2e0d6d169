#pragma once
// The request log: one INFO line per answered request.

#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvelo::server {

// Passes the request on and logs "[http] METHOD PATH → STATUS (Nms)" once the answer of
// the rest of the chain is ready; the answer is returned unchanged. The method and path are
// "-" for the refusal of a head whose request line could not be read.
boost::asio::awaitable<Response> log_request(const Request &request, const Next &next);

} // namespace tarvelo::server
