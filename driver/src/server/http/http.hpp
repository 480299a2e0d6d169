#pragma once
// The request and answer types that the router, the layers and the handlers share, and
// the small builders of complete answers.

#include "json/writer.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelo::server {

namespace http = boost::beast::http;

// The largest request body that is read.
inline constexpr std::size_t REQUEST_BODY_LIMIT_BYTES = 2'097'152;

inline constexpr std::string_view CONTENT_TYPE_JSON = "application/json";
inline constexpr std::string_view CONTENT_TYPE_TEXT = "text/plain; charset=utf-8";

// Why the body of a request could not be read in full. The connection records it and
// lets the route decide: only the routes that read a body refuse the request for it.
struct BodyFailure {
  enum class Kind {
    TooLarge,   // over REQUEST_BODY_LIMIT_BYTES
    Unreadable, // its framing is broken or it was cut short: `cause` says how
    Busy,       // not read: the bodies of other requests hold all the memory allowed them
  };
  Kind kind = Kind::Unreadable;
  std::string cause; // for an unreadable body
};

struct Request {
  http::request<http::string_body> message;
  std::optional<BodyFailure> body_failure;
};

using Response = http::response<http::string_body>;

// What a route gives the connection: the response and, when it reports device work that
// cannot be undone (a certified bill), what to do if it cannot reach the client.
struct Answer {
  Answer() = default;
  Answer(Response response, std::function<void()> on_lost = {})
      : response(std::move(response)), on_lost(std::move(on_lost)) {}
  Response response;
  std::function<void()> on_lost; // empty: nothing is lost with this answer
};

// Sets the content-length field to `length`.
void set_content_length(Response &response, std::size_t length);

// An answer with no body (404, 405, preflight).
Response empty_response(http::status status);
// An answer whose body is the compact JSON text of `body`.
Response json_response(http::status status, const json::Value &body);
// An answer whose body is a compact JSON text already written.
Response json_text_response(http::status status, std::string body);
// A plain-text refusal of the framework.
Response text_response(http::status status, std::string body);

// The path of a request target, as the router and the request log see it: the part
// before the query for an origin-form target, the path of an absolute URL ("/" when it
// has none), and the empty text for a target with neither a path nor a scheme.
std::string_view target_path(std::string_view target);

} // namespace tarvelo::server
