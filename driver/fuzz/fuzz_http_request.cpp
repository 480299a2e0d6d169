// Raw bytes from a local client, read as a connection reads them: Beast's request parser
// with the header and body limits of the server, then each request that parses through the
// service's own application (routes, CORS, request log, monitoring), one after the other
// while the requests keep the connection alive. Device work fails at once: the configured
// port does not exist, so /check, /info and /bill end with DeviceNotConnected on the
// blocking pool, the road they take when no MCF is plugged in.
#include "logging/logging_filter.hpp"
#include "logging/logging_install.hpp"
#include "server/connection.hpp"
#include "server/router.hpp"
#include "json/reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

namespace {
using namespace tarvelo;
using namespace tarvelo::server;
namespace asio = boost::asio;
namespace beast = boost::beast;

// Pipelined requests beyond this are not worth the time of one input.
constexpr int MAX_REQUESTS_PER_INPUT = 8;

const App *app = nullptr;
asio::io_context *context = nullptr;

bool is_parse_error(const beast::error_code &error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message &&
         error != http::error::need_more;
}

// The peer has sent every byte of the input and then closed its side: a part that is
// still missing when the bytes run out never comes.
using Parser = http::request_parser<http::string_body>;

bool read_header(Parser &parser, std::string_view &rest) {
  beast::error_code error;
  const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), error);
  rest.remove_prefix(used);
  // An incomplete header ends the connection unanswered; a malformed one is refused
  // before the application sees it.
  return !error && parser.is_header_done();
}

beast::error_code read_rest_of_body(Parser &parser, std::string_view &rest) {
  beast::error_code error;
  while (!parser.is_done()) {
    if (rest.empty()) {
      parser.put_eof(error);
      return error;
    }
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), error);
    rest.remove_prefix(used);
    if (error == http::error::need_more) {
      error = {};
      if (used == 0) {
        parser.put_eof(error);
        return error;
      }
      continue;
    }
    if (error)
      return error;
  }
  return error;
}

void check_answer(const Response &response) {
  const unsigned status = response.result_int();
  if (status < 200 || status > 599)
    std::abort();
  const auto type = response.find(http::field::content_type);
  // A HEAD answer keeps the content type of the body it does not carry.
  if (type != response.end() && type->value() == CONTENT_TYPE_JSON && !response.body().empty()) {
    json::TextReader reader(response.body());
    if (!reader.parse_value() || !reader.expect_end())
      std::abort(); // the service's own JSON must read back
  }
  std::ostringstream wire;
  wire << response; // through Beast's serializer, as the connection writes it
}

// The port listing reads nothing of the request and costs a walk of the machine's devices
// (tens of milliseconds); it stays with the process tests, and the fuzzer skips its answer.
bool lists_ports(const Request &request) {
  const auto method = request.message.method();
  return target_path(request.message.target()) == "/ports" &&
         (method == http::verb::get || method == http::verb::head);
}

Response serve(const Request &request) {
  auto answer = asio::co_spawn(*context, app->serve(request), asio::use_future);
  context->run();
  context->restart();
  return answer.get();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Every setting given, so that no .env file around the fuzzer can change the service.
  ::setenv("DEVICE_PORT", "/nonexistent/tarvelo-fuzz-mcf", 1);
  ::setenv("DEVICE_VID", "03EB", 1);
  ::setenv("DEVICE_PID", "6119", 1);
  ::setenv("DEVICE_BAUD", "115200", 1);
  ::setenv("DRIVER_PORT", "38917", 1);
  ::setenv("DRIVER_HOST", "127.0.0.1", 1);
  ::setenv("DRIVER_CORS_ORIGINS", "http://pos.example, https://shop.example:8443", 1);
  ::setenv("MCF_MOCK", "0", 1);
  ::setenv("DRIVER_MODE", "local", 1);
  ::setenv("DRIVER_WSS_URL", "", 1);
  ::setenv("DRIVER_API_KEY", "", 1);
  log::install(*log::Filter::parse("trace"), false, ::open("/dev/null", O_WRONLY));
  context = new asio::io_context;
  app = new App(build_router());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  for (int n = 0; n < MAX_REQUESTS_PER_INPUT && !rest.empty(); ++n) {
    Parser parser;
    parser.header_limit(REQUEST_HEADER_LIMIT_BYTES);
    parser.body_limit(boost::none); // the limit is applied once the header is known
    if (!read_header(parser, rest))
      return 0;
    const unsigned version = parser.get().version();
    if (version != 10 && version != 11)
      return 0;

    Request request;
    const auto length = parser.content_length();
    if (length && *length > REQUEST_BODY_LIMIT_BYTES) {
      request.body_failure = BodyFailure{true, {}};
    } else if (!parser.is_done()) {
      parser.body_limit(REQUEST_BODY_LIMIT_BYTES);
      const beast::error_code error = read_rest_of_body(parser, rest);
      if (error == http::error::body_limit)
        request.body_failure = BodyFailure{true, {}};
      else if (error && (is_parse_error(error) || error == http::error::partial_message))
        request.body_failure =
            BodyFailure{false, "error reading a body from connection: " + error.message()};
      else if (error)
        return 0; // a fault of the socket, not of the request: nobody left to answer
    }
    const bool keep_alive = parser.get().keep_alive() && !request.body_failure;
    request.message = parser.release();
    if (request.body_failure)
      request.message.body().clear();

    if (!lists_ports(request)) {
      Response response = serve(request);
      response.version(version);
      response.keep_alive(keep_alive);
      check_answer(response);
    }
    if (!keep_alive)
      return 0;
  }
  return 0;
}
