#pragma once
// One accepted connection: read a request, answer it, again while the peer keeps it open.

#include "server/connection_limits.hpp"
#include "server/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarvelo::server {

// Serves the connection on its socket's executor and returns at once; the connection ends on
// its own, and gives back its place in `limits` (the accept loop's, shared by all its
// connections). Holds the place it was given from the call on. A fault that escapes a
// connection ends only that connection, with an ERROR line.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const App> app,
                      std::shared_ptr<ConnectionLimits> limits);

} // namespace tarvelo::server
