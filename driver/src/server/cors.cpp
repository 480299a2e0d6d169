/*
 * Turns the configured origins into a policy once, precomputing the CORS header lines for each
 * allowed origin plus one set for a disallowed origin. The per-request calls (decorate, preflight,
 * fixed_lines) then only look up the request's origin against that list.
 */
#include "server/cors.hpp"

#include <algorithm>

namespace tarvelo::server {

namespace {
// The bytes a header value may hold: visible ASCII, the blank, the tab and any byte of
// 0x80 and above. An origin with another byte could never be echoed, so it is dropped.
bool valid_header_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}
} // namespace

CorsPolicy CorsPolicy::from_origins(const std::vector<std::string> &items) {
  CorsPolicy policy;
  // A non-empty list whose items are all skipped as invalid leaves any_origin_ false and origins_
  // empty, so no origin is allowed.
  policy.any_origin_ = items.empty();
  for (const auto &item : items) {
    if (!valid_header_value(item))
      continue;
    // A "*" drops the origins listed before it, and the items after it are never read.
    if (item == "*") {
      policy.any_origin_ = true;
      policy.origins_.clear();
      break;
    }
    policy.origins_.push_back(item);
  }
  policy.build_fixed_lines();
  return policy;
}

void CorsPolicy::build_fixed_lines() {
  const auto lines = [](std::optional<std::string_view> allowed) {
    std::string out;
    if (allowed)
      out.append("access-control-allow-origin: ").append(*allowed).append("\r\n");
    out.append("vary: ").append(CORS_VARY).append("\r\n");
    return out;
  };
  fixed_lines_.clear();
  if (any_origin_) {
    fixed_lines_.push_back(lines("*"));
    return;
  }
  for (const auto &origin : origins_)
    fixed_lines_.push_back(lines(origin));
  // This entry sits at index origins_.size(), which is where fixed_lines() lands for an origin
  // that is absent or not listed.
  fixed_lines_.push_back(lines(std::nullopt));
}

std::string_view CorsPolicy::fixed_lines(std::optional<std::string_view> origin) const {
  if (any_origin_)
    return fixed_lines_.front();
  // With two listed origins, an unknown or missing origin gives found == end, so the index is 2,
  // the last entry.
  const auto found = origin ? std::ranges::find(origins_, *origin) : origins_.end();
  return fixed_lines_[static_cast<std::size_t>(found - origins_.begin())];
}

std::optional<std::string> CorsPolicy::allow_origin(std::optional<std::string_view> origin) const {
  if (any_origin_)
    return "*";
  // Matching is exact, byte for byte, so origins differing only in case do not match.
  if (origin && std::ranges::find(origins_, *origin) != origins_.end())
    return std::string(*origin);
  return std::nullopt;
}

void CorsPolicy::decorate(Response &response, std::optional<std::string_view> origin) const {
  if (auto allowed = allow_origin(origin))
    response.insert("access-control-allow-origin", *allowed);
  response.insert("vary", CORS_VARY);
}

Response CorsPolicy::preflight(std::optional<std::string_view> origin) const {
  Response response = empty_response(http::status::ok);
  if (auto allowed = allow_origin(origin))
    response.set("access-control-allow-origin", *allowed);
  response.set("access-control-allow-methods", "*");
  response.set("access-control-allow-headers", "*");
  response.insert("vary", CORS_VARY);
  return response;
}

std::optional<std::string_view> request_origin(const Request &request) {
  const auto found = request.message.find(http::field::origin);
  if (found == request.message.end())
    return std::nullopt;
  // The view points into the request's own fields, so it is valid only while the request lives.
  return found->value();
}

} // namespace tarvelo::server
