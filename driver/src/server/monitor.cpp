#include "server/monitor.hpp"

#include "logging/logging.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tarvelo::server {

namespace {
std::string_view version_text(unsigned version) {
  switch (version) {
  case 10:
    return "HTTP/1.0";
  case 11:
    return "HTTP/1.1";
  default:
    return "HTTP/?";
  }
}
} // namespace

boost::asio::awaitable<Response> monitor_request(const Request &request, const Next &next) {
  const auto started = std::chrono::steady_clock::now();
  // The span's fields point into the request, which outlives the span.
  const std::array<log::Field, 3> span_fields{{
      {"method", request.message.method_string()},
      {"uri", request.message.target()},
      {"version", version_text(request.message.version())},
  }};
  const std::array<log::Span, 1> span{{{"request", span_fields}}};
  // A span that the filter does not admit leaves no trace in the lines of its events.
  const bool span_on = log::span_enabled(log::Level::Debug, TARGET_TRACE, span[0]);
  const std::span<const log::Span> spans =
      span_on ? std::span<const log::Span>(span) : std::span<const log::Span>();

  if (log::enabled(log::Level::Debug, TARGET_TRACE, spans))
    log::emit(log::Level::Debug, TARGET_TRACE, "started processing request", {}, spans);

  Response response = co_await next(request);

  const unsigned status = response.result_int();
  const bool failed = status >= 500 && status < 600;
  const bool report_finish = log::enabled(log::Level::Debug, TARGET_TRACE, spans);
  const bool report_failure = failed && log::enabled(log::Level::Error, TARGET_TRACE, spans);
  if (!report_finish && !report_failure)
    co_return response;

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string latency = fmt::format("{} ms", elapsed.count());
  if (report_finish) {
    const std::string status_text = std::to_string(status);
    const std::array<log::Field, 2> fields{{{"latency", latency}, {"status", status_text}}};
    log::emit(log::Level::Debug, TARGET_TRACE, "finished processing request", fields, spans);
  }
  if (report_failure) {
    const std::string classification = fmt::format(
        "Status code: {} {}", status, std::string_view(http::obsolete_reason(response.result())));
    const std::array<log::Field, 2> fields{
        {{"classification", classification}, {"latency", latency}}};
    log::emit(log::Level::Error, TARGET_TRACE, "response failed", fields, spans);
  }
  co_return response;
}

void log_rejection() {
  if (log::enabled(log::Level::Trace, TARGET_REJECTION))
    log::emit(log::Level::Trace, TARGET_REJECTION, "rejecting request");
}

} // namespace tarvelo::server
