#pragma once
// One accepted connection: read a request, answer it, again while the peer keeps it open.

#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace tarvelo::server {

// After refusing a request whose rest was not read (a header or body over its limit, bytes
// that do not parse), the connection is closed; that rest is read and dropped for at most
// this long first, so that the peer, still sending, gets the answer instead of a reset.
inline constexpr std::chrono::seconds UNREAD_REST_DRAIN_LIMIT{5};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const App> app);

} // namespace tarvelo::server
