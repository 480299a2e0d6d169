#pragma once
// The device status calls that the HTTP API and the cloud link answer alike: their data, or
// the error that each boundary answers in its own form.

#include "records/error.hpp"
#include "json/writer.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvelo::calls {

// The probe's verdict as a check report; a failure is never an error, only "not connected".
boost::asio::awaitable<json::Value> check_device();

// The device's information record as JSON.
boost::asio::awaitable<Result<json::Value>> device_info();

// The machine's serial ports (never the simulated device's), the configured port and the
// one found by its USB ids.
boost::asio::awaitable<Result<json::Value>> ports_report();

} // namespace tarvelo::calls
