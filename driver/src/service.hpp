#pragma once
// The service's main task: logging, configuration, banner, cloud link, HTTP server.

#include <boost/asio/awaitable.hpp>

namespace tarvelo {

boost::asio::awaitable<void> run_service();

} // namespace tarvelo
