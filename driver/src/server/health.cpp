#include "server/health.hpp"

#include "config/config.hpp"
#include "text/time.hpp"

namespace tarvelo::server {

namespace {
constexpr std::string_view TIMESTAMP_KEY = "\"timestamp\":\"";
constexpr std::string_view UTC_OFFSET = "+00:00";

void append_rfc3339_utc(std::string &out, std::chrono::system_clock::time_point time) {
  text::append_rfc3339_utc(out, std::chrono::floor<std::chrono::nanoseconds>(time),
                           text::SecondFraction::Fewest, UTC_OFFSET);
}
} // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  std::string out;
  out.reserve(41);
  append_rfc3339_utc(out, time);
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

HealthBody::HealthBody(const Config &config) {
  // The report of one time, cut around its timestamp; the time's text needs no escaping.
  // The key's last occurrence is the member's own: in the configured texts before it, a
  // quote is escaped.
  const std::chrono::system_clock::time_point epoch{};
  const std::string whole = json::to_string(health_report(config, epoch));
  const std::size_t time_at = whole.rfind(TIMESTAMP_KEY) + TIMESTAMP_KEY.size();
  before_time_ = whole.substr(0, time_at);
  after_time_ = whole.substr(time_at + format_rfc3339_utc(epoch).size());
}

void HealthBody::write(std::string &body) const {
  using namespace std::chrono;
  // The text up to the second changes once a second: each worker thread keeps its last.
  thread_local sys_seconds second_written{};
  thread_local std::string up_to_second;
  const auto now = floor<nanoseconds>(system_clock::now());
  const auto second = floor<seconds>(now);
  if (second != second_written || up_to_second.empty()) {
    up_to_second.clear();
    text::append_rfc3339_utc(up_to_second, second, text::SecondFraction::Fewest, "");
    second_written = second;
  }
  body.assign(before_time_);
  body.append(up_to_second);
  text::append_second_fraction(body, now - second, text::SecondFraction::Fewest);
  body.append(UTC_OFFSET);
  body.append(after_time_);
}

} // namespace tarvelo::server
