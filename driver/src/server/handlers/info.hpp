#pragma once
// The device status endpoints.

#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvelo::server {

// GET /check: 200 with the probe's verdict; a failure is never an error status.
boost::asio::awaitable<Response> handle_check();
// GET /info: 200 with the device's information record, or the error's answer.
boost::asio::awaitable<Response> handle_info();
// GET /ports: the machine's serial ports (never the simulated device's), the configured
// port and the one found by its USB ids.
boost::asio::awaitable<Response> handle_ports();

} // namespace tarvelo::server
