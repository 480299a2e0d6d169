// Raw bytes from a local client, framed as a connection frames them (the server's own
// request framer, fed in pieces as a socket might deliver them, the peer closing after the
// last byte), then each request through the service's own application (routes, CORS,
// request log, monitoring), one after the other while the requests keep the connection
// alive; each answer is put into bytes as the connection puts it (a fixed answer from its
// pieces, any other by the serializer) and read back.
// Device work fails at once: the configured port does not exist, so /check, /info and
// /bill end with DeviceNotConnected on the blocking pool, the road they take when no MCF
// is plugged in.
#include "logging/logging_filter.hpp"
#include "logging/logging_install.hpp"
#include "server/framing.hpp"
#include "server/router.hpp"
#include "json/reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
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

// The input as it arrives on a socket: in pieces of a size that the input itself decides,
// so that the fuzzer reaches the framer's partial steps as well as whole requests.
class Arrival {
public:
  explicit Arrival(std::string_view input)
      : input_(input), piece_(1 + input.size() % 61), arrived_(std::min(piece_, input.size())) {}

  // The next outcome that is not NeedMore; BodyNext goes on, as the connection does.
  FrameOutcome frame(RequestFramer &framer) {
    for (;;) {
      const std::string_view unused = input_.substr(used_, arrived_ - used_);
      const FrameStep step = framer.feed(unused, arrived_ == input_.size());
      if (step.used > unused.size())
        std::abort();
      used_ += step.used;
      if (step.outcome == FrameOutcome::NeedMore) {
        if (arrived_ == input_.size())
          std::abort(); // the framer asked for bytes after the end of the input
        arrived_ = std::min(input_.size(), arrived_ + piece_);
      } else if (step.outcome != FrameOutcome::BodyNext) {
        return step.outcome;
      }
    }
  }

  bool exhausted() const { return used_ == input_.size(); }

private:
  std::string_view input_;
  std::size_t piece_;
  std::size_t arrived_;
  std::size_t used_ = 0;
};

// The answer, as its bytes leave the connection (`wire`), must read back as an answer with
// `status` and `body` (none for HEAD).
void check_answer(const std::string &wire, unsigned status, std::string_view content_type,
                  const std::string &body, bool head) {
  if (status < 200 || status > 599)
    std::abort();
  // A HEAD answer keeps the content type of the body it does not carry.
  if (content_type == CONTENT_TYPE_JSON && !head && !body.empty()) {
    json::TextReader reader(body);
    if (!reader.parse_value() || !reader.expect_end())
      std::abort(); // the service's own JSON must read back
  }
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  parser.eager(true); // the body too, in the same call
  beast::error_code error;
  const std::size_t used = parser.put(asio::buffer(wire), error);
  if (error || !parser.is_done() || used != wire.size() || parser.get().result_int() != status ||
      parser.get().body() != (head ? std::string() : body))
    std::abort();
}

// The port listing reads nothing of the request and costs a walk of the machine's devices
// (tens of milliseconds); it stays with the process tests, and the fuzzer does not send it
// to the application.
bool lists_ports(const Request &request) {
  const auto method = request.message.method();
  return target_path(request.message.target()) == "/ports" &&
         (method == http::verb::get || method == http::verb::head);
}

// The request through the application as a connection passes it, and its answer as the
// connection writes it.
asio::awaitable<void> pass(Exchange &exchange, const Request &request, std::string &fixed_body) {
  app->open(exchange, request, fixed_body);
  if (exchange.waiting)
    co_await app->run_handler(exchange, request);
  app->close(exchange, request);
}

void serve_and_check(const FramedRequest &framed) {
  Exchange exchange;
  std::string fixed_body;
  auto passed =
      asio::co_spawn(*context, pass(exchange, framed.request, fixed_body), asio::use_future);
  context->run();
  context->restart();
  passed.get();
  const bool head = framed.request.message.method() == http::verb::head;
  if (exchange.fixed) {
    const FixedAnswerBytes bytes(exchange.cors_lines, fixed_body, framed.version,
                                 framed.keep_alive, exchange.head);
    std::string wire(bytes.size(), '\0');
    asio::buffer_copy(asio::buffer(wire), bytes.pieces());
    check_answer(wire, exchange.status(), CONTENT_TYPE_JSON, fixed_body, head);
    return;
  }
  Response &response = exchange.answer.response;
  response.version(framed.version);
  response.keep_alive(framed.keep_alive);
  std::string wire;
  serialize_response(response, wire);
  const auto type = response.find(http::field::content_type);
  check_answer(wire, response.result_int(),
               type == response.end() ? std::string_view() : std::string_view(type->value()),
               response.body(), head);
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
  app = new App(build_app());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Arrival arrival(std::string_view(reinterpret_cast<const char *>(data), size));
  RequestFramer framer;
  for (int n = 0; n < MAX_REQUESTS_PER_INPUT && !arrival.exhausted(); ++n) {
    const FrameOutcome outcome = arrival.frame(framer);
    if (outcome == FrameOutcome::Refused) {
      const unsigned status = static_cast<unsigned>(framer.refusal());
      if (status < 400 || status > 599)
        std::abort();
      return 0;
    }
    if (outcome != FrameOutcome::Complete)
      return 0;
    FramedRequest framed = framer.take();
    if (framed.version != 10 && framed.version != 11)
      std::abort();
    if (!lists_ports(framed.request))
      serve_and_check(framed);
    if (!framed.keep_alive)
      return 0;
  }
  return 0;
}
