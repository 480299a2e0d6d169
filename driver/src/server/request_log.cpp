#include "server/request_log.hpp"

#include "logging/logging.hpp"

#include <chrono>

namespace tarvelo::server {

boost::asio::awaitable<Response> log_request(const Request &request, const Next &next) {
  // Views into the request, which outlives this layer. A request always has a method; the
  // head of a refusal has none when its request line could not be read.
  const std::string_view method = request.message.method_string();
  const std::string_view path = target_path(request.message.target());
  const bool head_read = !method.empty();
  const auto started = std::chrono::steady_clock::now();

  Response response = co_await next(request);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log::info(log::TARGET_SERVER, "[http] {} {} → {} ({}ms)", log::escaped(head_read ? method : "-"),
            log::escaped(head_read ? path : "-"), response.result_int(), elapsed.count());
  co_return response;
}

} // namespace tarvelo::server
