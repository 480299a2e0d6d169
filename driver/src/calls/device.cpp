#include "calls/device.hpp"

#include "config/config.hpp"
#include "driver/jobs.hpp"
#include "driver/ports.hpp"
#include "json/device_info.hpp"
#include "json/reports.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo::calls {

boost::asio::awaitable<json::Value> check_device() {
  // Why the probe failed is nobody's business here: any failure reads as not connected.
  auto job = mcf::probe_job(); // named before the co_await (see rt::run_blocking)
  const Result<void> probe = co_await mcf::run_on_device(std::move(job));
  co_return check_report(probe.has_value());
}

boost::asio::awaitable<Result<json::Value>> device_info() {
  auto job = mcf::full_info_job();
  Result<DeviceInfo> info = co_await mcf::run_on_device(std::move(job));
  if (!info)
    co_return std::unexpected(std::move(info.error()));
  co_return serialize_device_info(std::move(*info));
}

boost::asio::awaitable<Result<json::Value>> ports_report() {
  Result<std::vector<mcf::ListedPort>> ports = co_await mcf::list_ports();
  if (!ports)
    co_return std::unexpected(std::move(ports.error()));
  // A second, separate look at the ports, after the listing and not beside it.
  const std::optional<std::string> detected = co_await mcf::detect_port();
  co_return tarvelo::ports_report(*ports, detected, get_config());
}

} // namespace tarvelo::calls
