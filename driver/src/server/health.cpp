#include "server/health.hpp"

#include "config/config.hpp"

#include <cstddef>

namespace tarvelo::server {

namespace {
void append_digits(std::string &out, long long value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}
} // namespace

// Calendar arithmetic of <chrono> rather than gmtime_r, which takes the time-zone lock
// of the C library on every call.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  const auto nanos = clock.subseconds().count();

  std::string out;
  out.reserve(41);
  append_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, clock.hours().count(), 2);
  out += ':';
  append_digits(out, clock.minutes().count(), 2);
  out += ':';
  append_digits(out, clock.seconds().count(), 2);
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0)
      append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0)
      append_digits(out, nanos / 1'000, 6);
    else
      append_digits(out, nanos, 9);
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
