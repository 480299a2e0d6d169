// Opening the MCF's port for a device job: the configured path, or the one found by its ids.
#include "config/config.hpp"
#include "driver/ports.hpp"
#include "driver/serial.hpp"

#include <fmt/format.h>

namespace tarvelo::mcf {

Result<SerialPort> open_port(const Config &config) {
  std::string path = config.device_port;
  if (path.empty()) {
    auto found = find_port_by_vid_pid(config);
    if (!found)
      return std::unexpected(DriverError::device_not_connected(fmt::format(
          "Module MCF introuvable (VID={} PID={})", config.device_vid, config.device_pid)));
    path = std::move(*found);
  }
  auto port = open_serial_path(path, config.device_baud);
  if (!port)
    return std::unexpected(DriverError::device_not_connected(
        fmt::format("Impossible d'ouvrir {} : {}", path, port.error())));
  SEQ_COUNTER.store(SEQ_FIRST);
  return std::move(*port);
}

Result<SerialPort> open_port() { return open_port(get_config()); }

} // namespace tarvelo::mcf
