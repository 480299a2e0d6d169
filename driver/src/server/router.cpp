#include "server/router.hpp"

#include "server/http/errors.hpp"
#include "server/http/host.hpp"
#include "server/monitor.hpp"
#include "server/request_log.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace tarvelo::server {

namespace {
std::string_view allow_value(RouteMethod method) {
  return method == RouteMethod::Get ? "GET,HEAD" : "POST";
}

std::optional<http::status> refusal_of(HostVerdict verdict) {
  switch (verdict) {
  case HostVerdict::Loopback:
    return std::nullopt;
  case HostVerdict::Foreign:
    return http::status::misdirected_request;
  case HostVerdict::Malformed:
    break;
  }
  return http::status::bad_request;
}

// The authority of an absolute target ("http://host:port/path"), which names the host in
// place of the Host field; none for the other forms.
std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.starts_with('/'))
    return std::nullopt;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Why a loopback listener does not serve this request: a host (in the Host field or the
// target) that can resolve elsewhere is a page whose name was rebound to this machine.
// An HTTP/1.0 request may name none.
std::optional<http::status> host_refusal(const Request &request) {
  const auto host = request.message.find(http::field::host);
  if (host != request.message.end())
    if (auto refused = refusal_of(judge_host(host->value())))
      return refused;
  if (const auto authority = target_authority(request.message.target()))
    return refusal_of(judge_host(*authority));
  return std::nullopt;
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

App::App(std::vector<Route> routes, CorsPolicy cors, HostRule host_rule)
    : routes_(std::move(routes)), cors_(std::move(cors)), host_rule_(host_rule) {}

boost::asio::awaitable<Answer> App::serve(const Request &request) const {
  // The layers pass responses; what the route says about a lost answer goes round them,
  // in this frame, back to the caller.
  std::function<void()> on_lost;
  const Next route = [this, &on_lost](const Request &r) -> boost::asio::awaitable<Response> {
    Answer answer = co_await dispatch(r);
    on_lost = std::move(answer.on_lost);
    co_return std::move(answer.response);
  };
  const Next cors = [this, &route](const Request &r) { return apply_cors(r, route); };
  const Next host = [this, &cors](const Request &r) { return check_host(r, cors); };
  const Next logged = [&host](const Request &r) { return log_request(r, host); };
  Response response = co_await monitor_request(request, logged);
  co_return Answer(std::move(response), std::move(on_lost));
}

boost::asio::awaitable<Response> App::refuse(const Request &head, http::status status) const {
  const Next refused = [this, status](const Request &r) { return refusal(r, status); };
  const Next logged = [&refused](const Request &r) { return log_request(r, refused); };
  co_return co_await monitor_request(head, logged);
}

boost::asio::awaitable<Response> App::refusal(const Request &head, http::status status) const {
  Response response = empty_response(status);
  cors_.decorate(response, request_origin(head));
  co_return response;
}

// Outside the CORS layer, so that a preflight, which that layer answers itself, is judged
// too; its refusal carries the CORS headers all the same.
boost::asio::awaitable<Response> App::check_host(const Request &request, const Next &next) const {
  if (host_rule_ == HostRule::Loopback) {
    if (const auto status = host_refusal(request)) {
      Response response = empty_response(*status);
      cors_.decorate(response, request_origin(request));
      co_return response;
    }
  }
  co_return co_await next(request);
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

boost::asio::awaitable<Answer> App::dispatch(const Request &request) const {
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
    Answer answer = co_await route->handler(request);
    if (verb == http::verb::head)
      drop_body(answer.response);
    co_return answer;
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
