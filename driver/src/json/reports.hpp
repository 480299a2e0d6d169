#pragma once
// The device probe's and the serial-port report's JSON bodies, answered alike by the HTTP
// API and, as message data, by the cloud link.

#include "records/ports.hpp"
#include "json/writer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvelo {

struct Config;

// {"status":"Ready"} or {"status":"DeviceNotConnected"}.
json::Value check_report(bool ready);

// {"available":[...],"configured":...,"detected":...,"target_pid":...,"target_vid":...}
json::Value ports_report(const std::vector<mcf::ListedPort> &ports,
                         const std::optional<std::string> &detected, const Config &config);

} // namespace tarvelo
