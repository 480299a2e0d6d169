// The application in memory: routing, HEAD, 404/405 and the CORS layer, with stand-in
// handlers in place of the device.
#include "server/cors.hpp"
#include "server/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::server {
namespace {

boost::asio::awaitable<Response> answer_ok(const Request &) {
  co_return json_response(http::status::ok, json::Value::Object{{"status", "ok"}});
}

App test_app(const std::vector<std::string> &origins = {}) {
  std::vector<Route> routes;
  routes.push_back({"/health", RouteMethod::Get, answer_ok});
  routes.push_back({"/bill", RouteMethod::Post, answer_ok});
  return App(std::move(routes), CorsPolicy::from_origins(origins));
}

Response serve(const App &app, http::verb method, std::string target,
               std::optional<std::string> origin = std::nullopt) {
  Request request;
  request.message.method(method);
  request.message.target(target);
  request.message.version(11);
  if (origin)
    request.message.set(http::field::origin, *origin);
  boost::asio::io_context context;
  auto answer = boost::asio::co_spawn(context, app.serve(request), boost::asio::use_future);
  context.run();
  return answer.get();
}

std::string header(const Response &response, std::string_view name) {
  const auto found = response.find(name);
  return found == response.end() ? "<absent>" : std::string(found->value());
}

TEST(Router, RoutesByExactPathAndMethod) {
  struct Case {
    http::verb method;
    const char *target;
    unsigned status;
    const char *allow;
    bool body;
  };
  const Case cases[] = {
      {http::verb::get, "/health", 200, "<absent>", true},
      {http::verb::get, "/health?verbose=1", 200, "<absent>", true},
      {http::verb::head, "/health", 200, "<absent>", false},
      {http::verb::get, "/health/", 404, "<absent>", false},
      {http::verb::get, "/Health", 404, "<absent>", false},
      {http::verb::get, "/nowhere", 404, "<absent>", false},
      {http::verb::post, "/health", 405, "GET,HEAD", false},
      {http::verb::delete_, "/bill", 405, "POST", false},
      {http::verb::get, "/bill", 405, "POST", false},
      {http::verb::head, "/bill", 405, "POST", false},
      {http::verb::post, "/bill", 200, "<absent>", true},
      {http::verb::options, "/bill", 200, "POST", false},
      {http::verb::options, "/health", 200, "GET,HEAD", false},
      {http::verb::options, "/nowhere", 200, "<absent>", false},
  };
  const App app = test_app();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    const Response response = serve(app, c.method, c.target);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(header(response, "allow"), c.allow);
    EXPECT_EQ(response.body().empty(), !c.body);
    EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(response, "vary"), std::string(CORS_VARY));
  }
}

TEST(Router, HeadKeepsTheLengthOfTheGetBody) {
  const App app = test_app();
  const Response get = serve(app, http::verb::get, "/health");
  const Response head = serve(app, http::verb::head, "/health");
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(header(head, "content-length"), std::to_string(get.body().size()));
  EXPECT_EQ(header(head, "content-type"), "application/json");
}

TEST(Router, PreflightAllowsAnyMethodAndHeader) {
  const Response response = serve(test_app(), http::verb::options, "/bill", "http://a.test");
  EXPECT_EQ(header(response, "access-control-allow-methods"), "*");
  EXPECT_EQ(header(response, "access-control-allow-headers"), "*");
  EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
  EXPECT_EQ(header(response, "content-length"), "0");
}

TEST(Cors, EchoesOnlyListedOrigins) {
  struct Case {
    const char *name;
    std::vector<std::string> configured;
    std::optional<std::string> origin;
    const char *allowed;
  };
  const Case cases[] = {
      {"no list, no origin", {}, std::nullopt, "*"},
      {"no list, an origin", {}, "http://x.test", "*"},
      {"second listed origin",
       {"http://a.test", "http://b.test"},
       "http://b.test",
       "http://b.test"},
      {"letter case differs", {"http://a.test", "http://b.test"}, "http://B.test", "<absent>"},
      {"trailing slash", {"http://a.test", "http://b.test"}, "http://b.test/", "<absent>"},
      {"list, no origin", {"http://a.test"}, std::nullopt, "<absent>"},
      {"star alone", {"*"}, "http://x.test", "*"},
      {"star among others", {"http://a.test", "*"}, "http://x.test", "*"},
      {"star after a skipped item", {"http://a\x01.test", "*"}, "http://x.test", "*"},
      {"item with a control byte skipped",
       {"http://a\x7f.test", "http://b.test"},
       "http://a\x7f.test",
       "<absent>"},
      {"every item skipped allows none", {"bad\n"}, "http://x.test", "<absent>"},
      {"tab and high bytes are kept",
       {"http://\xc3\xa9\t.test"},
       "http://\xc3\xa9\t.test",
       "http://\xc3\xa9\t.test"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const App app = test_app(c.configured);
    for (http::verb method : {http::verb::get, http::verb::options}) {
      const Response response = serve(app, method, "/health", c.origin);
      EXPECT_EQ(response.result_int(), 200u);
      EXPECT_EQ(header(response, "access-control-allow-origin"), c.allowed);
      EXPECT_EQ(header(response, "vary"), std::string(CORS_VARY));
    }
  }
}

TEST(Cors, AddsVaryBesideTheAnswersOwn) {
  std::vector<Route> routes;
  routes.push_back(
      {"/v", RouteMethod::Get, [](const Request &) -> boost::asio::awaitable<Response> {
         Response response = empty_response(http::status::ok);
         response.set("vary", "accept-encoding");
         co_return response;
       }});
  const App app(std::move(routes), CorsPolicy::from_origins({}));
  const Response response = serve(app, http::verb::get, "/v");
  std::vector<std::string> vary;
  for (auto [it, end] = response.equal_range("vary"); it != end; ++it)
    vary.emplace_back(it->value());
  EXPECT_EQ(vary, (std::vector<std::string>{"accept-encoding", std::string(CORS_VARY)}));
}

TEST(Router, OddTargetsAndMethodsNeverFault) {
  const App app = test_app();
  const std::string targets[] = {"",
                                 "*",
                                 "?",
                                 "??",
                                 "http://",
                                 "//",
                                 "/health#x",
                                 "%",
                                 "http://h",
                                 "a:b",
                                 "http://h:1/health?",
                                 std::string(5000, '/')};
  for (const std::string &target : targets) {
    for (const char *method : {"GET", "POST", "OPTIONS", "get", "BREW", "CONNECT"}) {
      Request request;
      request.message.method_string(method);
      request.message.target(target);
      boost::asio::io_context context;
      auto answer = boost::asio::co_spawn(context, app.serve(request), boost::asio::use_future);
      context.run();
      const unsigned status = answer.get().result_int();
      EXPECT_TRUE(status == 200 || status == 404 || status == 405) << method << " " << target;
    }
  }
}

} // namespace
} // namespace tarvelo::server
