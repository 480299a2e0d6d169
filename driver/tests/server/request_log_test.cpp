// The request log and what a request's work writes, inside the request span when the filter
// enables it; and nothing that runs beside the request, or after its answer, inside it.
#include "logging/logging.hpp"
#include "logging/logging_install.hpp"
#include "server/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace tarvelo::server {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A line before and one after a real suspension, as a device job's notice and its wait.
asio::awaitable<Answer> waiting_route(const Request &) {
  // This line is written before the first suspension, so it must follow the span's start line and
  // come before the bystander's line.
  log::info(log::TARGET_SERIAL, "before the wait");
  // The 30 ms wait outlasts the bystander's 5 ms timer, so whenever both are enabled the
  // bystander's line lands between this route's two lines.
  asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(30));
  co_await timer.async_wait(asio::use_awaitable);
  log::info(log::TARGET_SERIAL, "after the wait");
  co_return empty_response(http::status::ok);
}

// Writes while the request waits, on the same thread.
asio::awaitable<void> bystander() {
  // At 5 ms this wakes while the request is still suspended on the same thread. Its line must
  // therefore appear without the request span's prefix.
  asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  log::info(log::TARGET_MAIN, "bystander");
}

asio::awaitable<void> serve_then_log(const App &app, const Request &request) {
  // This line is written after serve has returned, so the span has closed by then and the expected
  // line carries no prefix.
  const Response response = (co_await app.serve(request)).response;
  log::info(log::TARGET_MAIN, "after the answer {}", response.result_int());
}

class RequestSpan : public testing::Test {
protected:
  void SetUp() override {
    // The anonymous temporary file receives the log; the logger is given only its descriptor.
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    // The filter is reset and the descriptor withdrawn, so the logger is not left pointing at the
    // file closed on the next line.
    log::install(log::Filter(), false, -1);
    std::fclose(file_);
  }

  // Serves GET `target` with the bystander beside it; the lines written, without their
  // times and with every duration as N.
  std::vector<std::string> run(const char *filter, const std::string &target) {
    // The file is emptied between runs, so each run's lines stand alone. lines() reads through
    // pread from offset zero, which does not depend on the stream's position.
    EXPECT_EQ(::ftruncate(fileno(file_), 0), 0);
    // The logger writes through the raw descriptor, not the FILE stream, which is why lines()
    // reads with pread.
    log::install(log::Filter::from_setting(filter), false, fileno(file_));
    std::vector<Route> routes;
    routes.push_back({"/wait", RouteMethod::Get, waiting_route});
    const App app(std::move(routes), CorsPolicy::from_origins({}));
    Request request;
    request.message.method(http::verb::get);
    request.message.target(target);
    request.message.version(11);
    asio::io_context context;
    // Both coroutines share one single-threaded context, so their interleaving follows the timers
    // alone.
    asio::co_spawn(context, serve_then_log(app, request), asio::detached);
    asio::co_spawn(context, bystander(), asio::detached);
    context.run();
    // The log is uninstalled before reading, so nothing more is written. No span may still be open
    // afterwards; one that is means the request span outlived its request.
    log::install(log::Filter(), false, -1);
    EXPECT_TRUE(log::current_spans().empty());
    return lines();
  }

  std::vector<std::string> lines() {
    std::string out;
    char buffer[4096];
    // The file is read in chunks of up to 4096 bytes, advancing the offset, until pread returns
    // zero at end of file or a negative value on error.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0)
        break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    // This removes the leading timestamp token that ends in Z, and the space after it.
    const std::regex time(R"(^\S+Z )");
    // A number followed by an optional space and "ms" becomes N. For example, "(12ms)" becomes
    // "(N)" and "latency=3ms" becomes "latency=N".
    const std::regex duration(R"(\d+ ?ms\b)");
    std::vector<std::string> found;
    // The text is split on newlines. A trailing newline leaves no empty last entry, because start
    // then reaches out.size(); a final line without a newline is kept, because find gives npos and
    // substr takes the rest.
    for (std::size_t start = 0; start < out.size();) {
      const auto end = out.find('\n', start);
      const std::string line = out.substr(start, end - start);
      found.push_back(std::regex_replace(std::regex_replace(line, time, ""), duration, "N"));
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return found;
  }

  std::FILE *file_ = nullptr;
};

// With "[request]=debug" alone, only lines inside the span appear, so the bystander and
// after-answer lines are absent. Adding "info" brings those back, unprefixed, in timer order. With
// "info" alone the same work is logged without the prefix and without the two debug trace lines.
TEST_F(RequestSpan, CarriesTheWorkOfTheRequestOnly) {
  const std::string span = "request{method=GET uri=/wait version=HTTP/1.1}: ";
  struct Case {
    const char *filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"[request]=debug",
       {"DEBUG " + span + "http::trace: started processing request",
        " INFO " + span + "tarvelo_driver::driver::serial: before the wait",
        " INFO " + span + "tarvelo_driver::driver::serial: after the wait",
        " INFO " + span + "tarvelo_driver::server: [http] GET /wait → 200 (N)",
        "DEBUG " + span + "http::trace: finished processing request latency=N status=200"}},
      {"info,[request]=debug",
       {"DEBUG " + span + "http::trace: started processing request",
        " INFO " + span + "tarvelo_driver::driver::serial: before the wait",
        " INFO tarvelo_driver: bystander",
        " INFO " + span + "tarvelo_driver::driver::serial: after the wait",
        " INFO " + span + "tarvelo_driver::server: [http] GET /wait → 200 (N)",
        "DEBUG " + span + "http::trace: finished processing request latency=N status=200",
        " INFO tarvelo_driver: after the answer 200"}},
      // The span off: the same work, no prefix.
      {"info",
       {" INFO tarvelo_driver::driver::serial: before the wait", " INFO tarvelo_driver: bystander",
        " INFO tarvelo_driver::driver::serial: after the wait",
        " INFO tarvelo_driver::server: [http] GET /wait → 200 (N)",
        " INFO tarvelo_driver: after the answer 200"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(run(c.filter, "/wait"), c.want);
  }
}

// A target holding a newline and a 0xff byte must appear escaped as \n and \xff, in both the span
// and the access line. A 404 answers without waiting, so "after the answer" here comes before the
// bystander's 5 ms line.
TEST_F(RequestSpan, ClientTextStaysOnItsLine) {
  const std::string span = "request{method=GET uri=/a\\nb\\xff version=HTTP/1.1}: ";
  const std::vector<std::string> want = {
      "DEBUG " + span + "http::trace: started processing request",
      " INFO " + span + "tarvelo_driver::server: [http] GET /a\\nb\\xff → 404 (N)",
      "DEBUG " + span + "http::trace: finished processing request latency=N status=404",
      " INFO tarvelo_driver: after the answer 404", " INFO tarvelo_driver: bystander"};
  EXPECT_EQ(run("info,[request]=debug", "/a\nb\xff"), want);
}

} // namespace
} // namespace tarvelo::server
