#pragma once
// The local HTTP API.

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace tarvelo::server {

// The most connections open at once; fewer when the descriptor limit is low (half of what
// the service has not taken at start). Past it, a new connection takes the place of the
// one idle longest, or else waits in the listen backlog until one ends.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 4096;

// Binds the configured address, logs the start lines and serves until the process ends.
// A failed bind or a failing server ends the process with its text on standard error.
boost::asio::awaitable<void> start_server();

} // namespace tarvelo::server
