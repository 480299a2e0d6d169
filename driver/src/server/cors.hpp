#pragma once
// Which origins may read the API's answers from a browser, and the headers that say so.

#include "server/http/http.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::server {

inline constexpr std::string_view CORS_VARY =
    "origin, access-control-request-method, access-control-request-headers";

class CorsPolicy {
public:
  CorsPolicy() { build_fixed_lines(); } // any origin
  // Built from the configured origins (already split and trimmed). An empty list, or an
  // item "*", allows any origin; items that cannot be a header value are skipped.
  static CorsPolicy from_origins(const std::vector<std::string> &items);

  // The access-control-allow-origin value for a request with this origin header, if any.
  std::optional<std::string> allow_origin(std::optional<std::string_view> origin) const;

  // Adds access-control-allow-origin (when allowed) and vary to an answer.
  void decorate(Response &response, std::optional<std::string_view> origin) const;

  // The answer to a preflight (every OPTIONS request).
  Response preflight(std::optional<std::string_view> origin) const;

  // The header lines that decorate() adds, as bytes built once per origin choice, for the
  // answers whose other headers are fixed too.
  std::string_view fixed_lines(std::optional<std::string_view> origin) const;

private:
  void build_fixed_lines();

  bool any_origin_ = true;
  std::vector<std::string> origins_;
  // One per listed origin, in their order, then the lines for an origin not allowed; a
  // single one when any origin is allowed.
  std::vector<std::string> fixed_lines_;
};

// The request's origin header (the first one when several are sent).
std::optional<std::string_view> request_origin(const Request &request);

} // namespace tarvelo::server
