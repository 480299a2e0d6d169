#pragma once
// One accepted connection: read a request, answer it, again while the peer keeps it open.

#include "server/connection_limits.hpp"
#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarvelo::server {

// `limits` is the accept loop's, shared by all its connections.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const App> app,
                                              std::shared_ptr<ConnectionLimits> limits);

} // namespace tarvelo::server
