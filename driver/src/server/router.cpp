#include "server/router.hpp"

#include "logging/logging.hpp"
#include "server/http/errors.hpp"
#include "server/http/host.hpp"
#include "server/monitor.hpp"
#include "server/request_log.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace tarvelo::server {

namespace {
using Clock = std::chrono::steady_clock;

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

// A handler that throws (only an exhausted allocator can) costs its request, not the
// connection.
Response handler_fault(const std::exception_ptr &fault) {
  std::string text = "handler failed";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception &e) {
    text = e.what();
  } catch (...) {
  }
  return error_to_response(DriverError::internal(std::move(text)));
}

boost::asio::awaitable<Answer> run_guarded(const Route &route, const Request &request) {
  std::exception_ptr fault;
  try {
    co_return co_await route.handler(request);
  } catch (...) {
    fault = std::current_exception();
  }
  co_return handler_fault(fault);
}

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

App::App(std::vector<Route> routes, CorsPolicy cors, HostRule host_rule)
    : routes_(std::move(routes)), cors_(std::move(cors)), host_rule_(host_rule) {}

const Route *App::find_route(std::string_view path) const {
  const auto found = std::ranges::find(routes_, path, &Route::path);
  return found == routes_.end() ? nullptr : &*found;
}

// Opens the "request" span when the filter admits it, and reads the clock only when a line
// will need the time: the request log's, monitoring's DEBUG events, or a 5xx answer's
// report from a handler that may fail.
void App::begin(Exchange &exchange, const Request &request, bool may_fail) const {
  exchange.span_fields_ = {{
      {"method", request.message.method_string()},
      {"uri", request.message.target()},
      {"version", version_text(request.message.version())},
  }};
  exchange.span_ = {{{"request", exchange.span_fields_}}};
  const bool span_on = log::span_enabled(log::Level::Debug, TARGET_TRACE, exchange.span_[0]);
  exchange.spans_ =
      span_on ? std::span<const log::Span>(exchange.span_) : std::span<const log::Span>();
  const bool debug = log::enabled(log::Level::Debug, TARGET_TRACE, exchange.spans_);
  if (debug)
    log::emit(log::Level::Debug, TARGET_TRACE, "started processing request", {}, exchange.spans_);
  if (debug || request_log_enabled(exchange.spans_) ||
      (may_fail && log::enabled(log::Level::Error, TARGET_TRACE, exchange.spans_)))
    exchange.started_ = Clock::now();
}

// Before CORS, so that a preflight, which CORS answers itself, is judged too; its refusal
// carries the CORS headers all the same.
bool App::refused_host(Exchange &exchange, const Request &request) const {
  if (host_rule_ != HostRule::Loopback)
    return false;
  const auto status = host_refusal(request);
  if (!status)
    return false;
  exchange.answer = empty_response(*status);
  return true;
}

void App::open(Exchange &exchange, const Request &request, std::string &fixed_body) const {
  const http::verb verb = request.message.method();
  const Route *route = find_route(target_path(request.message.target()));
  const bool routed = route && verb != http::verb::options && serves(route->method, verb);
  begin(exchange, request, routed && !route->fixed);
  exchange.head = verb == http::verb::head;
  if (refused_host(exchange, request))
    return;
  if (verb == http::verb::options) {
    exchange.answer = cors_.preflight(request_origin(request));
    exchange.cors_done_ = true;
    if (route)
      exchange.answer.response.set("allow", allow_value(route->method));
    return;
  }
  if (!route) {
    exchange.answer = empty_response(http::status::not_found);
    return;
  }
  if (!routed) {
    exchange.answer = empty_response(http::status::method_not_allowed);
    exchange.answer.response.set("allow", allow_value(route->method));
    return;
  }
  if (route->fixed) {
    const log::SpanScope inside(exchange.spans_);
    route->fixed->write(fixed_body);
    exchange.fixed = true;
    exchange.cors_lines = cors_.fixed_lines(request_origin(request));
    return;
  }
  exchange.waiting = route;
}

boost::asio::awaitable<void> App::run_handler(Exchange &exchange, const Request &request) const {
  const Route &route = *exchange.waiting;
  exchange.waiting = nullptr;
  if (exchange.spans_.empty())
    exchange.answer = co_await run_guarded(route, request);
  else
    exchange.answer = co_await run_in_spans(exchange.spans_, run_guarded(route, request));
  if (exchange.head)
    drop_body(exchange.answer.response);
}

void App::open_refusal(Exchange &exchange, const Request &head, http::status status) const {
  begin(exchange, head, static_cast<unsigned>(status) >= 500);
  exchange.answer = empty_response(status);
}

void App::close(Exchange &exchange, const Request &request) const {
  // A preflight has its CORS headers already; a fixed answer has them in its lines.
  if (!exchange.fixed && !exchange.cors_done_)
    cors_.decorate(exchange.answer.response, request_origin(request));
  if (!exchange.started_)
    return; // no line will be written
  const unsigned status = exchange.status();
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *exchange.started_);
  {
    const log::SpanScope inside(exchange.spans_);
    log_request(request, status, latency);
  }
  report_answer(exchange.spans_, status, latency);
}

boost::asio::awaitable<Answer> App::serve(const Request &request) const {
  Exchange exchange;
  std::string fixed_body;
  open(exchange, request, fixed_body);
  if (exchange.waiting)
    co_await run_handler(exchange, request);
  close(exchange, request);
  if (!exchange.fixed)
    co_return std::move(exchange.answer);
  Response response = json_text_response(http::status::ok, std::move(fixed_body));
  cors_.decorate(response, request_origin(request));
  if (exchange.head)
    drop_body(response);
  co_return response;
}

boost::asio::awaitable<Response> App::refuse(const Request &head, http::status status) const {
  Exchange exchange;
  open_refusal(exchange, head, status);
  close(exchange, head);
  co_return std::move(exchange.answer.response);
}

} // namespace tarvelo::server
