// The machine's serial ports as udev describes them, and the search for the MCF's port.
#include "driver/ports.hpp"

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"
#include "text/unicode.hpp"

#include <fmt/format.h>
#include <libudev.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace tarvelo::mcf {

namespace {

// One overload per handle type lets a single deleter release each libudev object with its matching
// unref.
struct UdevDeleter {
  void operator()(udev *handle) const { udev_unref(handle); }
  void operator()(udev_enumerate *handle) const { udev_enumerate_unref(handle); }
  void operator()(udev_device *handle) const { udev_device_unref(handle); }
};
template <class T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::optional<std::string_view> property(udev_device *device, const char *name) {
  // libudev owns the returned text, so the view stays valid only while the device is held.
  const char *value = udev_device_get_property_value(device, name);
  if (!value)
    return std::nullopt;
  return std::string_view(value);
}

std::optional<std::uint16_t> parse_id(std::optional<std::string_view> text) {
  if (!text || text->empty())
    return std::nullopt;
  std::uint16_t id = 0;
  // The ids are read in base 16 without a prefix. "0403" gives 0x0403, "0x0403" stops at "x" and
  // fails the end check, and values above 0xFFFF fail as out of range.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id, 16);
  if (ec != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return id;
}

// The first of the named properties that is set; an _ENC form is decoded, and passed over
// when its bytes are not UTF-8 text (its plain sibling then serves).
std::optional<std::string> first_text(udev_device *device,
                                      std::initializer_list<const char *> names) {
  // The order of the names is their priority. For example, a readable ID_VENDOR_ENC wins over
  // ID_VENDOR.
  for (const char *name : names) {
    auto value = property(device, name);
    if (!value)
      continue;
    if (std::string_view(name).ends_with("_ENC")) {
      std::string decoded = decode_udev_escapes(*value);
      if (text::is_utf8(decoded))
        return decoded;
      continue;
    }
    return std::string(*value);
  }
  return std::nullopt;
}

bool has_ancestor(udev_device *device, const char *subsystem) {
  // libudev searches up the parent chain. The parent it returns belongs to the child and is not
  // unreferenced here.
  return udev_device_get_parent_with_subsystem_devtype(device, subsystem, nullptr) != nullptr;
}

PortKind kind_of(udev_device *device) {
  const auto bus = property(device, "ID_BUS");
  // USB is tested before PCI, so a USB adapter behind a PCI controller counts as Usb.
  if (bus == "usb" || has_ancestor(device, "usb"))
    return PortKind::Usb;
  if (bus == "pci" || has_ancestor(device, "pci"))
    return PortKind::Pci;
  if (bus == "bluetooth" || has_ancestor(device, "bluetooth"))
    return PortKind::Bluetooth;
  return PortKind::Unknown;
}

std::optional<UsbDetails> usb_details(udev_device *device) {
  auto vid = parse_id(property(device, "ID_VENDOR_ID"));
  auto pid = parse_id(property(device, "ID_MODEL_ID"));
  if (!vid || !pid) {
    // Without udev's rules database the ids are still on the USB device itself.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (!usb)
      return std::nullopt;
    auto sysattr = [usb](const char *name) -> std::optional<std::string_view> {
      const char *value = udev_device_get_sysattr_value(usb, name);
      return value ? std::optional<std::string_view>(value) : std::nullopt;
    };
    vid = parse_id(sysattr("idVendor"));
    pid = parse_id(sysattr("idProduct"));
    if (!vid || !pid)
      return std::nullopt;
  }
  UsbDetails details;
  details.vid = *vid;
  details.pid = *pid;
  // Vendor and model texts are read from the tty device even when the ids came from the USB
  // parent's attributes.
  details.serial_number = first_text(device, {"ID_SERIAL_SHORT"});
  details.manufacturer =
      first_text(device, {"ID_VENDOR_ENC", "ID_VENDOR", "ID_VENDOR_FROM_DATABASE"});
  details.product = first_text(device, {"ID_MODEL_ENC", "ID_MODEL", "ID_MODEL_FROM_DATABASE"});
  return details;
}

// Virtual terminals and pseudo-terminals have no parent device; they are not ports.
std::optional<ListedPort> describe(udev_device *device) {
  const char *node = udev_device_get_devnode(device);
  if (!node || !udev_device_get_parent(device))
    return std::nullopt;
  ListedPort port;
  port.name = node;
  port.kind = kind_of(device);
  // A USB port without readable ids is reported as Unknown, so find_port_by_vid_pid skips it.
  if (port.kind == PortKind::Usb) {
    port.usb = usb_details(device);
    if (!port.usb)
      port.kind = PortKind::Unknown;
  }
  return port;
}

std::string system_text(int error) { return std::strerror(error); }

} // namespace

std::string decode_udev_escapes(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // The check i + 3 < size requires all four characters. Example: "A\x2fB" gives "A/B", while a
    // backslash not followed by two hex digits is copied as it stands.
    if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
      const int high = text::hex_digit_value(encoded[i + 2]);
      const int low = text::hex_digit_value(encoded[i + 3]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    out.push_back(encoded[i]);
  }
  return out;
}

std::expected<std::vector<ListedPort>, std::string> enumerate_ports() {
  // libudev reports its failures through errno (allocation, unreadable /sys).
  auto failure = [](int error) { return std::unexpected(system_text(error ? error : ENOMEM)); };
  // errno is cleared first so a stale value is not reported. A failure that leaves errno at 0 is
  // described as ENOMEM.
  errno = 0;
  UdevPtr<udev> context(udev_new());
  if (!context)
    return failure(errno);
  UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
  if (!enumeration)
    return failure(errno);
  // These calls return a negative errno, hence the negation.
  if (int rc = udev_enumerate_add_match_subsystem(enumeration.get(), "tty"); rc < 0)
    return failure(-rc);
  if (int rc = udev_enumerate_scan_devices(enumeration.get()); rc < 0)
    return failure(-rc);

  std::vector<ListedPort> ports;
  udev_list_entry *entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
    // Each device is reopened from its syspath and released at the end of its iteration.
    UdevPtr<udev_device> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device)
      continue; // gone between the scan and now
    if (auto port = describe(device.get()))
      ports.push_back(std::move(*port));
  }
  return ports;
}

std::optional<std::string> find_port_by_vid_pid(const Config &config) {
  auto ports = enumerate_ports();
  // A failed enumeration is treated the same as no matching port.
  if (!ports)
    return std::nullopt;
  // Ids are written as four upper-case hex digits (0x3eb gives "03EB"). The first match in udev's
  // order is returned.
  for (const ListedPort &port : *ports) {
    if (port.kind != PortKind::Usb || !port.usb)
      continue;
    // The configured texts are compared as they are: "3EB" never equals "03EB".
    if (fmt::format("{:04X}", port.usb->vid) == config.device_vid &&
        fmt::format("{:04X}", port.usb->pid) == config.device_pid)
      return port.name;
  }
  return std::nullopt;
}

std::optional<std::string> find_port_by_vid_pid() { return find_port_by_vid_pid(get_config()); }

Result<std::vector<ListedPort>> list_ports_job() {
  auto ports = enumerate_ports();
  // The platform's failure text is kept behind a fixed prefix.
  if (!ports)
    return std::unexpected(DriverError::serial("Listage ports : " + ports.error()));
  return std::move(*ports);
}

std::optional<std::string> detect_port_job() { return find_port_by_vid_pid(); }

boost::asio::awaitable<Result<std::vector<ListedPort>>> list_ports() {
  auto outcome = co_await rt::run_blocking([] { return list_ports_job(); });
  // A failure of the pool becomes an internal error, while an enumeration error arrives inside the
  // outcome.
  if (!outcome)
    co_return std::unexpected(DriverError::internal(outcome.error().to_string()));
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::optional<std::string>> detect_port() {
  auto outcome = co_await rt::run_blocking([] { return detect_port_job(); });
  // Unlike list_ports, a pool failure here reads the same as no port found.
  if (!outcome)
    co_return std::nullopt;
  co_return std::move(*outcome);
}

} // namespace tarvelo::mcf
