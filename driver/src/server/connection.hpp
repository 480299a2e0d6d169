#pragma once
// One accepted connection: read a request, answer it, again while the peer keeps it open.

#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarvelo::server {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const App> app);

} // namespace tarvelo::server
