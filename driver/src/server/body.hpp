#pragma once
// Reading a JSON request body into a record, with the framework's plain-text refusals.

#include "records/records.hpp"
#include "server/http/http.hpp"
#include "server/media_type.hpp"

#include <expected>
#include <string_view>

namespace tarvelo::server {

inline constexpr std::string_view REJECT_CONTENT_TYPE =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view REJECT_BUFFER = "Failed to buffer the request body: ";
inline constexpr std::string_view REJECT_LENGTH_LIMIT = "length limit exceeded";
inline constexpr std::string_view REJECT_BODIES_BUSY =
    "too many request bodies in progress, try again shortly";
inline constexpr std::string_view REJECT_SYNTAX = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view REJECT_SHAPE =
    "Failed to deserialize the JSON body into the target type: ";

// The request's body as a bill, or the refusal to answer instead (415, 413, 503, 400, 422).
std::expected<BillInput, Response> read_json_bill(const Request &request);

} // namespace tarvelo::server
