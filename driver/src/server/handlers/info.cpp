#include "server/handlers/info.hpp"

#include "driver/jobs.hpp"
#include "records.hpp"
#include "server/errors.hpp"

#include <fmt/format.h>

namespace tarvelo::server {

namespace {
json::Value usb_info(const mcf::UsbDetails &usb) {
  return json::Value::Object{
      {"manufacturer", usb.manufacturer.value_or("")},
      {"pid", fmt::format("{:04X}", usb.pid)},
      {"product", usb.product.value_or("")},
      {"vid", fmt::format("{:04X}", usb.vid)},
  };
}

json::Value port_entry(const mcf::ListedPort &port) {
  json::Value usb = nullptr;
  if (port.kind == mcf::PortKind::Usb && port.usb)
    usb = usb_info(*port.usb);
  return json::Value::Object{{"path", port.name}, {"usb", std::move(usb)}};
}

json::Value text_or_null(const std::optional<std::string> &text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}
} // namespace

json::Value check_report(bool ready) {
  return json::Value::Object{{"status", ready ? "Ready" : "DeviceNotConnected"}};
}

json::Value ports_report(const std::vector<mcf::ListedPort> &ports,
                         const std::optional<std::string> &detected, const Config &config) {
  json::Value::Array available;
  available.reserve(ports.size());
  for (const auto &port : ports)
    available.push_back(port_entry(port));
  json::Value configured = nullptr;
  if (!config.device_port.empty())
    configured = config.device_port;
  return json::Value::Object{
      {"available", std::move(available)},  {"configured", std::move(configured)},
      {"detected", text_or_null(detected)}, {"target_pid", config.device_pid},
      {"target_vid", config.device_vid},
  };
}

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
