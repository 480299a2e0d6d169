/*
 * Builds the JSON bodies of a readiness check and of a serial-port listing, from the listed ports,
 * a detected path and the config. Every body is a json::Value::Object, so its keys are written in
 * byte-wise order whatever order they are listed in here. A port's "usb" member is an object only
 * for a USB port that carries details; otherwise it is null.
 */
#include "json/reports.hpp"

#include "config/config.hpp"

#include <fmt/format.h>

namespace tarvelo {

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
  // An empty device_port counts as not configured and is written as null rather than "".
  if (!config.device_port.empty())
    configured = config.device_port;
  return json::Value::Object{
      {"available", std::move(available)},  {"configured", std::move(configured)},
      {"detected", text_or_null(detected)}, {"target_pid", config.device_pid},
      {"target_vid", config.device_vid},
  };
}

} // namespace tarvelo
