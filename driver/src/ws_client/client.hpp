#pragma once
// The cloud link: one WebSocket connection after another to the cloud platform.

#include <boost/asio/awaitable.hpp>

namespace tarvelo::cloud {

// Checks the cloud settings, then connects and reconnects for the life of the process.
boost::asio::awaitable<void> run_cloud_client();

} // namespace tarvelo::cloud
