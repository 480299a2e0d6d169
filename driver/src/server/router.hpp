#pragma once
// The application that every connection serves: the route table and the rules that every
// request passes around its handler (the host rule, CORS, the request log and request
// monitoring), as plain calls before and after it. Only a handler that waits is a
// coroutine. It runs without sockets too.

#include "logging/event.hpp"
#include "server/cors.hpp"
#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server {

// A route's handler that waits (device work); the rules around it see only the response.
using Handler = std::function<boost::asio::awaitable<Answer>(const Request &)>;

// The body of an answer whose headers never change (200, JSON), written per request into
// the connection's buffer behind a header block built once.
class FixedBody {
public:
  virtual ~FixedBody() = default;
  virtual void write(std::string &body) const = 0;
};

enum class RouteMethod {
  Get, // also answers HEAD: the handler runs in full and the body is dropped
  Post,
};

struct Route {
  std::string path; // matched exactly and case-sensitively; the query plays no part
  RouteMethod method;
  Handler handler;
  // When set, the route answers with this body at once and `handler` is not used.
  std::shared_ptr<const FixedBody> fixed = {};
};

// Which hosts a request may name.
enum class HostRule {
  Any,      // the service is exposed on purpose: every host is served
  Loopback, // a loopback listener: only names that stay on the machine (judge_host)
};

// One request on its way through the rules: what they decided before the handler and what
// they need after it. Its span points into the request, which must outlive it.
class Exchange {
public:
  Exchange() = default;
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  // A handler still to run (App::run_handler).
  const Route *waiting = nullptr;
  // The answer, unless it is a fixed one.
  Answer answer;
  // A fixed answer: 200 with the JSON body in `fixed_body`, and these CORS lines.
  bool fixed = false;
  std::string_view cors_lines;
  // Whether the answer goes without its body (HEAD).
  bool head = false;

  unsigned status() const { return fixed ? 200 : answer.response.result_int(); }

private:
  friend class App;
  std::array<log::Field, 3> span_fields_{};
  std::array<log::Span, 1> span_{};
  std::span<const log::Span> spans_; // empty when the filter does not admit the span
  std::optional<std::chrono::steady_clock::time_point> started_;
  bool cors_done_ = false; // a preflight carries its CORS headers already
};

class App {
public:
  App(std::vector<Route> routes, CorsPolicy cors, HostRule host_rule = HostRule::Any);

  // The rules before the handler: opens the request's monitoring, applies the host rule,
  // answers a preflight, a path or method that no route serves and a fixed route (its body
  // into `fixed_body`). Leaves `exchange.waiting` set when a handler must still run.
  void open(Exchange &exchange, const Request &request, std::string &fixed_body) const;
  // The handler that waits, inside the request span when the filter admits it.
  boost::asio::awaitable<void> run_handler(Exchange &exchange, const Request &request) const;
  // The rules after the handler: its answer's CORS headers, the request log's line and the
  // end of monitoring.
  void close(Exchange &exchange, const Request &request) const;

  // The refusal of a request that could not be framed (`head` holds what was read of it):
  // an empty answer with `status`, logged, monitored and with the CORS headers that the
  // head allows, like every other answer; it reaches no route.
  void open_refusal(Exchange &exchange, const Request &head, http::status status) const;

  // The three steps in one, the fixed answers as Beast responses, for callers without a
  // connection.
  boost::asio::awaitable<Answer> serve(const Request &request) const;
  boost::asio::awaitable<Response> refuse(const Request &head, http::status status) const;

private:
  const Route *find_route(std::string_view path) const;
  void begin(Exchange &exchange, const Request &request, bool may_fail) const;
  bool refused_host(Exchange &exchange, const Request &request) const;

  std::vector<Route> routes_;
  CorsPolicy cors_;
  HostRule host_rule_;
};

// The service's application: the five routes and the CORS policy of the configuration.
App build_app();

} // namespace tarvelo::server
