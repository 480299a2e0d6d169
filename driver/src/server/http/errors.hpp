#pragma once
// The one place where the kinds of DriverError meet HTTP statuses.

#include "records/error.hpp"
#include "server/http/http.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tarvelo::server {

struct ErrorHttpRow {
  ErrorKind kind;
  http::status status;
  std::string_view code;
};

inline constexpr std::array<ErrorHttpRow, 7> ERROR_HTTP_TABLE{{
    {ErrorKind::DeviceNotConnected, http::status::service_unavailable, "DEVICE_NOT_CONNECTED"},
    {ErrorKind::Serial, http::status::service_unavailable, "SERIAL_ERROR"},
    {ErrorKind::Nak, http::status::bad_request, "MCF_NAK"},
    {ErrorKind::Timeout, http::status::gateway_timeout, "MCF_TIMEOUT"},
    {ErrorKind::McfApp, http::status::unprocessable_entity, "MCF_APP_ERROR"},
    {ErrorKind::Validation, http::status::bad_request, "VALIDATION_ERROR"},
    {ErrorKind::Internal, http::status::internal_server_error, "INTERNAL_ERROR"},
}};

// {"code":...,"message":...}
struct ErrorBody {
  std::string code;
  std::string message;

  json::Value to_json() const;
};

const ErrorHttpRow &error_http_row(ErrorKind kind);

// The status of the error's kind with its ErrorBody. Cannot fail.
Response error_to_response(DriverError error);

} // namespace tarvelo::server
