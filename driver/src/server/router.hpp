#pragma once
// The application that every connection serves: the route table wrapped, innermost
// first, in the CORS policy, the host rule, the request log and request monitoring. It is
// a plain function from a request to an answer, so it runs without sockets too.

#include "server/cors.hpp"
#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server {

// A route's handler; the layers around it see only the response.
using Handler = std::function<boost::asio::awaitable<Answer>(const Request &)>;

enum class RouteMethod {
  Get, // also answers HEAD: the handler runs in full and the body is dropped
  Post,
};

struct Route {
  std::string path; // matched exactly and case-sensitively; the query plays no part
  RouteMethod method;
  Handler handler;
};

// Which hosts a request may name.
enum class HostRule {
  Any,      // the service is exposed on purpose: every host is served
  Loopback, // a loopback listener: only names that stay on the machine (judge_host)
};

class App {
public:
  App(std::vector<Route> routes, CorsPolicy cors, HostRule host_rule = HostRule::Any);

  // Runs the request through all the layers and the route.
  boost::asio::awaitable<Answer> serve(const Request &request) const;

  // The answer to a request that could not be framed (`head` holds what was read of it):
  // an empty answer with `status`, logged, monitored and with the CORS headers that the
  // head allows, like every other answer; it reaches no route.
  boost::asio::awaitable<Response> refuse(const Request &head, http::status status) const;

private:
  const Route *find_route(std::string_view path) const;
  boost::asio::awaitable<Response> check_host(const Request &request, const Next &next) const;
  boost::asio::awaitable<Response> apply_cors(const Request &request, const Next &next) const;
  boost::asio::awaitable<Answer> dispatch(const Request &request) const;
  boost::asio::awaitable<Response> refusal(const Request &head, http::status status) const;

  std::vector<Route> routes_;
  CorsPolicy cors_;
  HostRule host_rule_;
};

// The service's application: the five routes and the CORS policy of the configuration.
App build_router();

} // namespace tarvelo::server
