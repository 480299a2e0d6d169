#include "server/http/errors.hpp"

#include <algorithm>

namespace tarvelo::server {

json::Value ErrorBody::to_json() const {
  return json::Value::Object{{"code", code}, {"message", message}};
}

const ErrorHttpRow &error_http_row(ErrorKind kind) {
  // Every kind has its row, so the search always finds one.
  return *std::ranges::find(ERROR_HTTP_TABLE, kind, &ErrorHttpRow::kind);
}

Response error_to_response(DriverError error) {
  const ErrorHttpRow &row = error_http_row(error.kind());
  ErrorBody body{std::string(row.code), {}};
  format_driver_error(error, body.message);
  return json_response(row.status, body.to_json());
}

} // namespace tarvelo::server
