#include "server/router.hpp"

#include "server/http/errors.hpp"
#include "server/monitor.hpp"
#include "server/request_log.hpp"

#include <algorithm>
#include <exception>

namespace tarvelo::server {

namespace {
std::string_view allow_value(RouteMethod method) {
  return method == RouteMethod::Get ? "GET,HEAD" : "POST";
}

bool serves(RouteMethod method, http::verb verb) {
  if (method == RouteMethod::Get)
    return verb == http::verb::get || verb == http::verb::head;
  return verb == http::verb::post;
}

// A HEAD answer keeps the length of the body it would have had, without the body.
void drop_body(Response &response) {
  const auto length = response.body().size();
  response.body().clear();
  set_content_length(response, length);
}
} // namespace

App::App(std::vector<Route> routes, CorsPolicy cors)
    : routes_(std::move(routes)), cors_(std::move(cors)) {}

boost::asio::awaitable<Response> App::serve(const Request &request) const {
  const Next route = [this](const Request &r) { return dispatch(r); };
  const Next cors = [this, &route](const Request &r) { return apply_cors(r, route); };
  const Next logged = [&cors](const Request &r) { return log_request(r, cors); };
  co_return co_await monitor_request(request, logged);
}

const Route *App::find_route(std::string_view path) const {
  const auto found = std::ranges::find(routes_, path, &Route::path);
  return found == routes_.end() ? nullptr : &*found;
}

boost::asio::awaitable<Response> App::apply_cors(const Request &request, const Next &next) const {
  const auto origin = request_origin(request);
  if (request.message.method() == http::verb::options) {
    Response response = cors_.preflight(origin);
    if (const Route *route = find_route(target_path(request.message.target())))
      response.set("allow", allow_value(route->method));
    co_return response;
  }
  Response response = co_await next(request);
  cors_.decorate(response, origin);
  co_return response;
}

boost::asio::awaitable<Response> App::dispatch(const Request &request) const {
  const Route *route = find_route(target_path(request.message.target()));
  if (!route)
    co_return empty_response(http::status::not_found);
  const http::verb verb = request.message.method();
  if (!serves(route->method, verb)) {
    Response response = empty_response(http::status::method_not_allowed);
    response.set("allow", allow_value(route->method));
    co_return response;
  }
  std::exception_ptr fault;
  try {
    Response response = co_await route->handler(request);
    if (verb == http::verb::head)
      drop_body(response);
    co_return response;
  } catch (...) {
    fault = std::current_exception();
  }
  // A handler that throws (only an exhausted allocator can) costs its request, not the
  // connection.
  std::string text = "handler failed";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception &e) {
    text = e.what();
  } catch (...) {
  }
  co_return error_to_response(DriverError::internal(std::move(text)));
}

} // namespace tarvelo::server
