#pragma once
// The device status endpoints and the report objects they share with the cloud link.

#include "config.hpp"
#include "driver/ports.hpp"
#include "server/http.hpp"
#include "json/writer.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::server {

// {"status":"Ready"} or {"status":"DeviceNotConnected"}.
json::Value check_report(bool ready);

// {"available":[...],"configured":...,"detected":...,"target_pid":...,"target_vid":...}
json::Value ports_report(const std::vector<mcf::ListedPort> &ports,
                         const std::optional<std::string> &detected, const Config &config);

// GET /check: 200 with the probe's verdict; a failure is never an error status.
boost::asio::awaitable<Response> handle_check();
// GET /info: 200 with the device's information record, or the error's answer.
boost::asio::awaitable<Response> handle_info();
// GET /ports: the machine's serial ports (never the simulated device's), the configured
// port and the one found by its USB ids.
boost::asio::awaitable<Response> handle_ports();

} // namespace tarvelo::server
