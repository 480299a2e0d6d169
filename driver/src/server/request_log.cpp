#include "server/request_log.hpp"

#include "logging/logging.hpp"

namespace tarvelo::server {

bool request_log_enabled(std::span<const log::Span> spans) {
  return log::enabled(log::Level::Info, log::TARGET_SERVER, spans);
}

void log_request(const Request &request, unsigned status, std::chrono::milliseconds elapsed) {
  // A request always has a method; the head of a refusal has none when its request line
  // could not be read.
  const std::string_view method = request.message.method_string();
  const std::string_view path = target_path(request.message.target());
  const bool head_read = !method.empty();
  log::info(log::TARGET_SERVER, "[http] {} {} → {} ({}ms)", log::escaped(head_read ? method : "-"),
            log::escaped(head_read ? path : "-"), status, elapsed.count());
}

} // namespace tarvelo::server
