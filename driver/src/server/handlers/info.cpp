#include "server/handlers/info.hpp"

#include "config/config.hpp"
#include "driver/jobs.hpp"
#include "driver/ports.hpp"
#include "server/http/errors.hpp"
#include "json/device_info.hpp"
#include "json/reports.hpp"

namespace tarvelo::server {

boost::asio::awaitable<Response> handle_check() {
  // Why the probe failed is nobody's business here: any failure reads as not connected.
  auto job = mcf::probe_job();
  const Result<void> probe = co_await mcf::run_on_device(std::move(job));
  co_return json_response(http::status::ok, check_report(probe.has_value()));
}

boost::asio::awaitable<Response> handle_info() {
  auto job = mcf::full_info_job();
  Result<DeviceInfo> info = co_await mcf::run_on_device(std::move(job));
  if (!info)
    co_return error_to_response(std::move(info.error()));
  co_return json_response(http::status::ok, serialize_device_info(std::move(*info)));
}

boost::asio::awaitable<Response> handle_ports() {
  Result<std::vector<mcf::ListedPort>> ports = co_await mcf::list_ports();
  if (!ports)
    co_return error_to_response(std::move(ports.error()));
  // A second, separate look at the ports, after the listing and not beside it.
  const std::optional<std::string> detected = co_await mcf::detect_port();
  co_return json_response(http::status::ok, ports_report(*ports, detected, get_config()));
}

} // namespace tarvelo::server
