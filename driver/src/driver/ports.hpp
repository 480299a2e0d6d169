#pragma once
// Discovery of the machine's serial ports through libudev.

#include "records/error.hpp"
#include "records/ports.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {
struct Config;
}

namespace tarvelo::mcf {

// The platform enumeration (the tty devices udev knows, in its order); the error is its
// description of the failure.
std::expected<std::vector<ListedPort>, std::string> enumerate_ports();

// Undoes udev's \xNN escapes of the *_ENC properties.
std::string decode_udev_escapes(std::string_view encoded);

std::optional<std::string> find_port_by_vid_pid(const Config &config);
std::optional<std::string> find_port_by_vid_pid();

Result<std::vector<ListedPort>> list_ports_job();
std::optional<std::string> detect_port_job();

// Run the jobs above on the blocking pool.
boost::asio::awaitable<Result<std::vector<ListedPort>>> list_ports();
boost::asio::awaitable<std::optional<std::string>> detect_port();

} // namespace tarvelo::mcf
