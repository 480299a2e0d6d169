#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n";
constexpr std::string_view CONTINUE_100 = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const http::request_header<> &header) {
  const auto expect = header.find(http::field::expect);
  return header.version() == 11 && expect != header.end() &&
         beast::iequals(expect->value(), "100-continue");
}

// A fault in the request's own bytes, as opposed to a fault of the socket.
bool is_parse_error(const beast::error_code &error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

bool opens_with_http2_preface(const beast::flat_buffer &buffer) {
  const auto data = buffer.cdata();
  const std::string_view seen(static_cast<const char *>(data.data()), data.size());
  return seen.starts_with(HTTP2_PREFACE);
}

// The bytes of an answer, in one buffer so that it leaves in one write.
void serialize(const Response &response, std::string &out) {
  out.clear();
  out += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.result_int());
  out += ' ';
  out += http::obsolete_reason(response.result());
  out += "\r\n";
  for (const auto &field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  out += response.body();
}

asio::awaitable<bool> send(tcp::socket &stream, const Response &response, std::string &out) {
  serialize(response, out);
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
  co_return !error;
}

asio::awaitable<void> drain(tcp::socket &stream) {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error)
      co_return;
  }
}

// Ends the connection after an answer to a request whose rest was never read. Closing at
// once, with the peer's bytes unread, would send a reset, and the reset can reach the peer
// before it has read the answer; so the sending side is shut first and the rest is read
// and dropped, until the peer closes or for a bounded time.
asio::awaitable<void> close_after_unread_rest(tcp::socket &stream) {
  using namespace asio::experimental::awaitable_operators;
  beast::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(stream.get_executor(), UNREAD_REST_DRAIN_LIMIT);
  co_await (drain(stream) || limit.async_wait(use_tuple));
}

// The answer to a request that could not be parsed; it reaches no route.
asio::awaitable<void> refuse_unparsed(tcp::socket &stream, http::status status) {
  Response response = empty_response(status);
  response.keep_alive(false);
  std::string out;
  if (co_await send(stream, response, out))
    co_await close_after_unread_rest(stream);
}

// Reads the body into the parser, or says why it could not be read. Returns false when
// the peer is gone and there is nobody left to answer.
asio::awaitable<bool> read_body(tcp::socket &stream, beast::flat_buffer &buffer,
                                http::request_parser<http::string_body> &parser,
                                std::optional<BodyFailure> &failure) {
  const auto length = parser.content_length();
  if (length && *length > REQUEST_BODY_LIMIT_BYTES) {
    // Refused from its announced length, before a byte of it is read.
    failure = BodyFailure{true, {}};
    co_return true;
  }
  if (parser.is_done())
    co_return true;
  if (expects_continue(parser.get())) {
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(CONTINUE_100), use_tuple);
    if (error)
      co_return false;
  }
  parser.body_limit(REQUEST_BODY_LIMIT_BYTES);
  auto [error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (!error)
    co_return true;
  if (error == http::error::body_limit) {
    failure = BodyFailure{true, {}};
    co_return true;
  }
  if (is_parse_error(error) || error == http::error::partial_message) {
    failure = BodyFailure{false, "error reading a body from connection: " + error.message()};
    co_return true;
  }
  co_return false;
}
} // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const App> app) {
  tcp::socket stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string out; // the bytes of the last answer, reused
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(REQUEST_HEADER_LIMIT_BYTES);
    parser.body_limit(boost::none); // the limit is applied once the header is known
    auto [error, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (error) {
      if (!is_parse_error(error) || opens_with_http2_preface(buffer))
        co_return;
      co_await refuse_unparsed(stream, error == http::error::header_limit
                                           ? http::status::request_header_fields_too_large
                                           : http::status::bad_request);
      co_return;
    }
    const unsigned version = parser.get().version();
    if (version >= 20)
      co_return; // HTTP/2 is not offered, not even by upgrade from its preface
    if (version != 10 && version != 11) {
      co_await refuse_unparsed(stream, http::status::http_version_not_supported);
      co_return;
    }

    Request request;
    if (!co_await read_body(stream, buffer, parser, request.body_failure))
      co_return;
    bool keep_alive = parser.get().keep_alive() && !request.body_failure;
    request.message = parser.release();
    if (request.body_failure)
      request.message.body().clear();

    Response response = co_await app->serve(request);
    response.version(version);
    response.keep_alive(keep_alive);
    if (!co_await send(stream, response, out))
      co_return;
    if (keep_alive)
      continue;
    beast::error_code ignored;
    if (request.body_failure)
      co_await close_after_unread_rest(stream);
    else
      stream.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
}

} // namespace tarvelo::server
