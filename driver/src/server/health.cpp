#include "server/health.hpp"

#include "config.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tarvelo::server {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

json::Value health_report(const Config &config, std::chrono::system_clock::time_point now) {
  return json::Value::Object{
      {"device", json::Value::Object{{"pid", config.device_pid}, {"vid", config.device_vid}}},
      {"mock", config.mcf_mock},
      {"status", "ok"},
      {"timestamp", format_rfc3339_utc(now)},
      {"version", SERVICE_VERSION},
  };
}

boost::asio::awaitable<Response> handle_health() {
  co_return json_response(http::status::ok,
                          health_report(get_config(), std::chrono::system_clock::now()));
}

} // namespace tarvelo::server
