#pragma once
// The device status endpoints and the report objects they share with the cloud link.

#include "config.hpp"
#include "driver/ports.hpp"
#include "json/writer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::server {

// {"status":"Ready"} or {"status":"DeviceNotConnected"}.
json::Value check_report(bool ready);

// {"available":[...],"configured":...,"detected":...,"target_pid":...,"target_vid":...}
json::Value ports_report(const std::vector<mcf::ListedPort> &ports,
                         const std::optional<std::string> &detected, const Config &config);

} // namespace tarvelo::server
