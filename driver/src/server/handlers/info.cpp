/*
 * Answers the device status routes by awaiting the calls layer and sending its JSON as 200. The
 * info and ports routes go through data_or_error, which turns a failed Result into its error
 * kind's status and body.
 */
#include "server/handlers/info.hpp"

#include "calls/device.hpp"
#include "server/http/errors.hpp"

namespace tarvelo::server {

namespace {
Response data_or_error(Result<json::Value> data) {
  if (!data)
    return error_to_response(std::move(data.error()));
  return json_response(http::status::ok, *data);
}
} // namespace

boost::asio::awaitable<Response> handle_check() {
  // check_device yields a plain value, not a Result, so the check route has no error branch.
  const json::Value report = co_await calls::check_device();
  co_return json_response(http::status::ok, report);
}

boost::asio::awaitable<Response> handle_info() {
  Result<json::Value> info = co_await calls::device_info();
  co_return data_or_error(std::move(info));
}

boost::asio::awaitable<Response> handle_ports() {
  Result<json::Value> ports = co_await calls::ports_report();
  co_return data_or_error(std::move(ports));
}

} // namespace tarvelo::server
