#pragma once
// GET /health: is the service up, and how is it configured.

#include "server/router.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tarvelo {
struct Config;
}

namespace tarvelo::server {

inline constexpr std::string_view SERVICE_VERSION = "1.0.0";

// RFC 3339 in UTC with "+00:00": no fraction when it is zero, else 3, 6 or 9 digits,
// the fewest that hold it exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// {"device":{"pid":...,"vid":...},"mock":...,"status":"ok","timestamp":...,"version":...}
json::Value health_report(const Config &config, std::chrono::system_clock::time_point now);

// The body of GET /health: everything but the timestamp is written once, from the
// configuration, as health_report writes it.
class HealthBody final : public FixedBody {
public:
  explicit HealthBody(const Config &config);
  void write(std::string &body) const override;

private:
  std::string before_time_; // up to the timestamp's opening quote
  std::string after_time_;  // from its closing quote
};

} // namespace tarvelo::server
