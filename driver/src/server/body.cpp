#include "server/body.hpp"

#include "logging/logging.hpp"
#include "server/monitor.hpp"
#include "json/bill_input.hpp"

namespace tarvelo::server {

namespace {
std::expected<BillInput, Response> refuse(http::status status, std::string text) {
  log_rejection();
  return std::unexpected(text_response(status, std::move(text)));
}
} // namespace

// Checks the content type first, then any failure met while buffering the body, then parses; each
// refusal is logged through refuse.
std::expected<BillInput, Response> read_json_bill(const Request &request) {
  const auto content_type = request.message.find(http::field::content_type);
  if (content_type == request.message.end() || !is_json_media_type(content_type->value()))
    return refuse(http::status::unsupported_media_type, std::string(REJECT_CONTENT_TYPE));

  // TooLarge gives 413 and Busy gives 503, both with fixed texts; Unreadable breaks out to the 400
  // below, which appends the failure's own cause.
  if (request.body_failure) {
    switch (request.body_failure->kind) {
    case BodyFailure::Kind::TooLarge:
      return refuse(http::status::payload_too_large,
                    std::string(REJECT_BUFFER) + std::string(REJECT_LENGTH_LIMIT));
    case BodyFailure::Kind::Busy:
      return refuse(http::status::service_unavailable,
                    std::string(REJECT_BUFFER) + std::string(REJECT_BODIES_BUSY));
    case BodyFailure::Kind::Unreadable:
      break;
    }
    return refuse(http::status::bad_request,
                  std::string(REJECT_BUFFER) + request.body_failure->cause);
  }

  auto bill = read_bill_input(request.message.body());
  if (bill)
    return std::move(*bill);
  const BillReadError &error = bill.error();
  // A syntax error is a 400; a well-formed body of the wrong shape is a 422, with the path, when
  // present, before the message, e.g. path "a" and message "m" give REJECT_SHAPE followed by "a:
  // m".
  if (error.syntax)
    return refuse(http::status::bad_request, std::string(REJECT_SYNTAX) + error.message);
  std::string text(REJECT_SHAPE);
  if (!error.path.empty())
    text += error.path + ": ";
  text += error.message;
  return refuse(http::status::unprocessable_entity, std::move(text));
}

} // namespace tarvelo::server
