#pragma once
// The local HTTP API.

#include <boost/asio/awaitable.hpp>

namespace tarvelo::server {

// Binds the configured address, logs the start lines and serves until the process ends.
// A failed bind or a failing server ends the process with its text on standard error.
boost::asio::awaitable<void> start_server();

} // namespace tarvelo::server
