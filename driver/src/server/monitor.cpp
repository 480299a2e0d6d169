#include "server/monitor.hpp"

#include "logging.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tarvelo::server {

namespace {
std::string version_text(unsigned version) {
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}
} // namespace

boost::asio::awaitable<Response> monitor_request(const Request &request, const Next &next) {
  const auto started = std::chrono::steady_clock::now();
  const std::string method(request.message.method_string());
  const std::string uri(request.message.target());
  const std::string version = version_text(request.message.version());
  const std::array<log::Field, 3> span_fields{
      {{"method", method}, {"uri", uri}, {"version", version}}};
  const std::array<log::Span, 1> span{{{"request", span_fields}}};
  // A span that the filter does not admit leaves no trace in the lines of its events.
  const bool span_on = log::span_enabled(log::Level::Debug, TARGET_TRACE, span[0]);
  const std::span<const log::Span> spans =
      span_on ? std::span<const log::Span>(span) : std::span<const log::Span>();

  if (log::enabled(log::Level::Debug, TARGET_TRACE, spans))
    log::emit(log::Level::Debug, TARGET_TRACE, "started processing request", {}, spans);

  Response response = co_await next(request);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string latency = fmt::format("{} ms", elapsed.count());
  const unsigned status = response.result_int();
  if (log::enabled(log::Level::Debug, TARGET_TRACE, spans)) {
    const std::string status_text = std::to_string(status);
    const std::array<log::Field, 2> fields{{{"latency", latency}, {"status", status_text}}};
    log::emit(log::Level::Debug, TARGET_TRACE, "finished processing request", fields, spans);
  }
  if (status >= 500 && status < 600 && log::enabled(log::Level::Error, TARGET_TRACE, spans)) {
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
