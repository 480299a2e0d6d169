#pragma once
// One serial port as the machine's listing gives it, with its USB ids and texts.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvelo::mcf {

enum class PortKind { Usb, Pci, Bluetooth, Unknown };

struct UsbDetails {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const UsbDetails &) const = default;
};

struct ListedPort {
  std::string name; // device path, e.g. /dev/ttyACM0
  PortKind kind = PortKind::Unknown;
  std::optional<UsbDetails> usb; // set for Usb ports
  bool operator==(const ListedPort &) const = default;
};

} // namespace tarvelo::mcf
