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

// The handler for every route here: it answers 200 with a small JSON object, whose length HEAD
// tests compare.
boost::asio::awaitable<Answer> answer_ok(const Request &) {
  co_return json_response(http::status::ok, json::Value::Object{{"status", "ok"}});
}

// The app has GET /health and POST /bill. The origin list defaults to empty, which yields
// allow-origin "*" in the CORS cases.
App test_app(const std::vector<std::string> &origins = {}) {
  std::vector<Route> routes;
  routes.push_back({"/health", RouteMethod::Get, answer_ok});
  routes.push_back({"/bill", RouteMethod::Post, answer_ok});
  return App(std::move(routes), CorsPolicy::from_origins(origins));
}

// This builds an HTTP/1.1 request and runs app.serve to completion on a fresh io_context.
// use_future lets the synchronous test take the coroutine's result once run() returns; only the
// response is kept.
Response serve(const App &app, http::verb method, std::string target,
               std::optional<std::string> origin = std::nullopt) {
  Request request;
  request.message.method(method);
  request.message.target(target);
  request.message.version(11);
  // Origin is set only when given, so cases can test a request without it.
  if (origin)
    request.message.set(http::field::origin, *origin);
  boost::asio::io_context context;
  auto answer = boost::asio::co_spawn(context, app.serve(request), boost::asio::use_future);
  context.run();
  return answer.get().response;
}

// A missing header is returned as the marker "<absent>", so expectations can tell it apart from an
// empty value.
std::string header(const Response &response, std::string_view name) {
  const auto found = response.find(name);
  return found == response.end() ? "<absent>" : std::string(found->value());
}

// A path must match exactly apart from its query, so a trailing slash or a change of letter case
// gives 404. A wrong method on a known path gives 405, with Allow listing the route's methods; a
// GET route also lists HEAD. OPTIONS answers 200 with no body, carrying Allow only for a known
// path. Every answer, errors included, carries allow-origin "*" and the CORS Vary value.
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
    // Only a successful GET or POST has a body. The 404, 405, HEAD and OPTIONS answers are empty.
    EXPECT_EQ(response.body().empty(), !c.body);
    EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(response, "vary"), std::string(CORS_VARY));
  }
}

// HEAD drops the body but keeps the content-length and content-type that GET would send.
TEST(Router, HeadKeepsTheLengthOfTheGetBody) {
  const App app = test_app();
  const Response get = serve(app, http::verb::get, "/health");
  const Response head = serve(app, http::verb::head, "/health");
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(header(head, "content-length"), std::to_string(get.body().size()));
  EXPECT_EQ(header(head, "content-type"), "application/json");
}

// A preflight with an Origin gets "*" for both allowed methods and allowed headers, and an empty
// body with content-length 0.
TEST(Router, PreflightAllowsAnyMethodAndHeader) {
  const Response response = serve(test_app(), http::verb::options, "/bill", "http://a.test");
  EXPECT_EQ(header(response, "access-control-allow-methods"), "*");
  EXPECT_EQ(header(response, "access-control-allow-headers"), "*");
  EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
  EXPECT_EQ(header(response, "content-length"), "0");
}

// With no list, every answer gets "*". With a list, Origin is echoed only on an exact byte match:
// a change of case, a trailing slash or a missing Origin gives no header. A "*" item anywhere in
// the list makes the answer "*". Items holding control bytes other than tab are skipped, and a
// list whose items are all skipped allows no origin rather than falling back to "*".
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
    // Each case runs as both a plain GET and a preflight, so both paths must apply the same origin
    // policy.
    for (http::verb method : {http::verb::get, http::verb::options}) {
      const Response response = serve(app, method, "/health", c.origin);
      EXPECT_EQ(response.result_int(), 200u);
      EXPECT_EQ(header(response, "access-control-allow-origin"), c.allowed);
      EXPECT_EQ(header(response, "vary"), std::string(CORS_VARY));
    }
  }
}

// The CORS layer adds its own Vary field beside the one the handler set, instead of replacing it.
// Both come back as separate fields, the handler's first.
TEST(Cors, AddsVaryBesideTheAnswersOwn) {
  std::vector<Route> routes;
  routes.push_back({"/v", RouteMethod::Get, [](const Request &) -> boost::asio::awaitable<Answer> {
                      Response response = empty_response(http::status::ok);
                      response.set("vary", "accept-encoding");
                      co_return response;
                    }});
  const App app(std::move(routes), CorsPolicy::from_origins({}));
  const Response response = serve(app, http::verb::get, "/v");
  std::vector<std::string> vary;
  // equal_range visits every field named vary, in order.
  for (auto [it, end] = response.equal_range("vary"); it != end; ++it)
    vary.emplace_back(it->value());
  EXPECT_EQ(vary, (std::vector<std::string>{"accept-encoding", std::string(CORS_VARY)}));
}

// A certified bill's answer tells the connection what to log if it is lost; the layers
// around the route must hand that back with the response, HEAD included.
TEST(Router, WhatALostAnswerCostsComesBackWithIt) {
  // The route's on_lost callback increments this counter, so a call proves the callback survived
  // the layers around the route.
  int lost = 0;
  std::vector<Route> routes;
  routes.push_back(
      {"/bill", RouteMethod::Get, [&lost](const Request &r) -> boost::asio::awaitable<Answer> {
         Answer answer = co_await answer_ok(r);
         answer.on_lost = [&lost] { ++lost; };
         co_return answer;
       }});
  const App app(std::move(routes), CorsPolicy::from_origins({}));
  // carried is true only where the route itself produced the answer. HEAD runs the GET route and
  // must keep the callback, while the 405 and 404 answers are built without the route.
  const struct {
    http::verb method;
    const char *target;
    bool carried;
  } cases[] = {
      {http::verb::get, "/bill", true},
      {http::verb::head, "/bill", true},
      {http::verb::post, "/bill", false}, // 405: the route did not run
      {http::verb::get, "/none", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    Request request;
    request.message.method(c.method);
    request.message.target(c.target);
    boost::asio::io_context context;
    auto served = boost::asio::co_spawn(context, app.serve(request), boost::asio::use_future);
    context.run();
    Answer answer = served.get();
    // ASSERT ends the case when the callback's presence is wrong, before it could be called.
    ASSERT_EQ(static_cast<bool>(answer.on_lost), c.carried);
    // The counter is reset per case, so a call from an earlier case cannot count here.
    lost = 0;
    if (answer.on_lost)
      answer.on_lost();
    EXPECT_EQ(lost, c.carried ? 1 : 0);
  }
}

// The targets include an empty one, "*", a bare query, a fragment, absolute and authority-like
// forms and 5000 slashes; the methods include lowercase and unknown names and CONNECT. Every
// answer must be 200, 404 or 405, and get() must not throw.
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
      // method_string accepts names outside the verb enum, such as "get" and "BREW".
      request.message.method_string(method);
      request.message.target(target);
      boost::asio::io_context context;
      auto answer = boost::asio::co_spawn(context, app.serve(request), boost::asio::use_future);
      context.run();
      const unsigned status = answer.get().response.result_int();
      EXPECT_TRUE(status == 200 || status == 404 || status == 405) << method << " " << target;
    }
  }
}

// A loopback listener serves only requests that name a host of the machine: the others are
// answered before any layer inside, preflights included, and no route runs.
TEST(Router, LoopbackListenerRefusesForeignHosts) {
  struct Case {
    http::verb method;
    const char *target;
    unsigned version;
    std::vector<const char *> hosts; // Host fields; several are the framer's to refuse
    unsigned want;
  };
  const Case cases[] = {
      {http::verb::post, "/bill", 11, {"localhost:38917"}, 200},
      {http::verb::post, "/bill", 11, {"[::1]"}, 200},
      {http::verb::get, "/health", 10, {}, 200},
      {http::verb::post, "/bill", 11, {"evil.example:38917"}, 421},
      {http::verb::post, "/bill", 10, {"evil.example"}, 421},
      {http::verb::options, "/bill", 11, {"evil.example"}, 421},
      {http::verb::get, "/nowhere", 11, {"evil.example"}, 421},
      {http::verb::post, "/bill", 11, {"localhost:99999"}, 400},
      {http::verb::post, "/bill", 11, {""}, 400},
      // An absolute target names the host in place of the field.
      {http::verb::post, "http://evil.example/bill", 11, {"localhost"}, 421},
      {http::verb::post, "http://localhost:38917/bill", 11, {"localhost"}, 200},
      {http::verb::post, "http:///bill", 11, {"localhost"}, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.hosts.empty() ? "-" : c.hosts[0]));
    // ran counts route calls. It is 1 only for a 200 that is not OPTIONS, since a preflight is
    // answered without its route.
    int ran = 0;
    std::vector<Route> routes;
    routes.push_back({"/health", RouteMethod::Get, [&ran](const Request &r) {
                        ++ran;
                        return answer_ok(r);
                      }});
    routes.push_back({"/bill", RouteMethod::Post, [&ran](const Request &r) {
                        ++ran;
                        return answer_ok(r);
                      }});
    // The listed origin matches every request's Origin, so allow-origin is echoed even on
    // refusals.
    const App app(std::move(routes), CorsPolicy::from_origins({"https://pos.example.com"}),
                  HostRule::Loopback);
    Request request;
    request.message.method(c.method);
    request.message.target(c.target);
    request.message.version(c.version);
    request.message.set(http::field::origin, "https://pos.example.com");
    // insert, unlike set, adds a further Host field each time, so one case could carry several;
    // the cases here carry at most one.
    for (const char *host : c.hosts)
      request.message.insert(http::field::host, host);
    boost::asio::io_context context;
    auto answer = boost::asio::co_spawn(context, app.serve(request), boost::asio::use_future);
    context.run();
    const Response response = answer.get().response;
    EXPECT_EQ(response.result_int(), c.want);
    EXPECT_EQ(ran, c.want == 200 && c.method != http::verb::options ? 1 : 0);
    EXPECT_EQ(header(response, "access-control-allow-origin"), "https://pos.example.com");
    EXPECT_EQ(header(response, "vary"), std::string(CORS_VARY));
    // A refusal has an empty body, content-length 0 and no allow-methods, even for OPTIONS.
    if (c.want != 200) {
      EXPECT_EQ(header(response, "content-length"), "0");
      EXPECT_TRUE(response.body().empty());
      EXPECT_EQ(header(response, "access-control-allow-methods"), "<absent>");
    }
  }
  // Exposed on purpose: any host is served.
  int ran = 0;
  std::vector<Route> routes;
  routes.push_back({"/bill", RouteMethod::Post, [&ran](const Request &r) {
                      ++ran;
                      return answer_ok(r);
                    }});
  // HostRule::Any serves a request whose Host names another machine.
  const App exposed(std::move(routes), CorsPolicy::from_origins({}), HostRule::Any);
  Request request;
  request.message.method(http::verb::post);
  request.message.target("/bill");
  request.message.set(http::field::host, "till.example:38917");
  boost::asio::io_context context;
  auto answer = boost::asio::co_spawn(context, exposed.serve(request), boost::asio::use_future);
  context.run();
  EXPECT_EQ(answer.get().response.result_int(), 200);
  EXPECT_EQ(ran, 1);
}

// A refusal of a head that could not be framed is never taken for a preflight, and carries
// the CORS headers as far as the head tells its origin.
TEST(Router, RefusalCarriesTheHeadersOfEveryAnswer) {
  // refuse answers a head that could not be framed with the status it is given, 431 in this test.
  struct Case {
    std::vector<std::string> origins;
    http::verb method;
    std::optional<std::string> origin;
    const char *allow_origin;
  };
  const Case cases[] = {
      {{}, http::verb::options, std::nullopt, "*"},
      {{}, http::verb::unknown, std::nullopt, "*"},
      {{"https://pos.example.com"},
       http::verb::post,
       "https://pos.example.com",
       "https://pos.example.com"},
      {{"https://pos.example.com"}, http::verb::post, "https://evil.example", "<absent>"},
      {{"https://pos.example.com"}, http::verb::unknown, std::nullopt, "<absent>"},
  };
  for (const Case &c : cases) {
    const App app = test_app(c.origins);
    Request head;
    // For a method of unknown the head is left as a default Request, with no method or target set.
    if (c.method != http::verb::unknown) {
      head.message.method(c.method);
      head.message.target("/bill");
    }
    if (c.origin)
      head.message.set(http::field::origin, *c.origin);
    boost::asio::io_context context;
    // refuse yields a Response directly, whereas serve yields an Answer.
    auto answer = boost::asio::co_spawn(
        context, app.refuse(head, http::status::request_header_fields_too_large),
        boost::asio::use_future);
    context.run();
    const Response response = answer.get();
    EXPECT_EQ(response.result_int(), 431);
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(header(response, "content-length"), "0");
    // Without a list, allow-origin is "*" even when the head is OPTIONS or has no method; with a
    // list, only a matching Origin is echoed. Allow-methods is never set, so the refusal is never
    // treated as a preflight answer.
    EXPECT_EQ(header(response, "access-control-allow-origin"), c.allow_origin);
    EXPECT_EQ(header(response, "access-control-allow-methods"), "<absent>");
    EXPECT_EQ(header(response, "vary"), std::string(CORS_VARY));
  }
}

} // namespace
} // namespace tarvelo::server
