#pragma once
// The application that every connection serves: the route table wrapped, innermost
// first, in the CORS policy, the request log and request monitoring. It is a plain
// function from a request to an answer, so it runs without sockets too.

#include "server/cors.hpp"
#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server {

using Handler = Next;

enum class RouteMethod {
  Get, // also answers HEAD: the handler runs in full and the body is dropped
  Post,
};

struct Route {
  std::string path; // matched exactly and case-sensitively; the query plays no part
  RouteMethod method;
  Handler handler;
};

class App {
public:
  App(std::vector<Route> routes, CorsPolicy cors);

  // Runs the request through all three layers and the route.
  boost::asio::awaitable<Response> serve(const Request &request) const;

private:
  const Route *find_route(std::string_view path) const;
  boost::asio::awaitable<Response> apply_cors(const Request &request, const Next &next) const;
  boost::asio::awaitable<Response> dispatch(const Request &request) const;

  std::vector<Route> routes_;
  CorsPolicy cors_;
};

// The service's application: the five routes and the CORS policy of the configuration.
App build_router();

} // namespace tarvelo::server
