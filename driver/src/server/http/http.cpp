/*
 * Builds complete HTTP/1.1 responses with content-type and content-length taken from the body, and
 * extracts the path of a request target.
 */
#include "server/http/http.hpp"

#include <boost/beast/http/field.hpp>

namespace tarvelo::server {

namespace {
Response with_body(http::status status, std::string_view content_type, std::string body) {
  // In Beast, 11 is the version number for HTTP/1.1.
  Response response{status, 11};
  response.set("content-type", content_type);
  response.body() = std::move(body);
  // Set from the stored body after the move, so the length always matches what is sent.
  set_content_length(response, response.body().size());
  return response;
}
} // namespace

void set_content_length(Response &response, std::size_t length) {
  response.set("content-length", std::to_string(length));
}

Response empty_response(http::status status) {
  Response response{status, 11};
  set_content_length(response, 0);
  return response;
}

Response json_response(http::status status, const json::Value &body) {
  return with_body(status, CONTENT_TYPE_JSON, json::to_string(body));
}

Response json_text_response(http::status status, std::string body) {
  return with_body(status, CONTENT_TYPE_JSON, std::move(body));
}

Response text_response(http::status status, std::string body) {
  return with_body(status, CONTENT_TYPE_TEXT, std::move(body));
}

std::string_view target_path(std::string_view target) {
  // find gives npos when there is no '?', and substr(0, npos) then keeps the whole text.
  auto before_query = [](std::string_view text) { return text.substr(0, text.find('?')); };
  if (target.starts_with('/'))
    return before_query(target);
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) {
    // "*" (asterisk form) is its own path; an authority alone ("host:443") has none.
    return target == "*" ? target : std::string_view{};
  }
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos || rest[path_start] == '?')
    return "/";
  return before_query(rest.substr(path_start));
}

} // namespace tarvelo::server
