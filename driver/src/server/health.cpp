#include "server/health.hpp"

#include "config/config.hpp"
#include "text/time.hpp"

namespace tarvelo::server {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  std::string out;
  out.reserve(41);
  text::append_rfc3339_utc(out, std::chrono::floor<std::chrono::nanoseconds>(time),
                           text::SecondFraction::Fewest, "+00:00");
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
