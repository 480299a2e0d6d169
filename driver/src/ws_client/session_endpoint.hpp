#pragma once
// Reading the cloud URL and the bearer key into what the opening request needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::cloud {

inline constexpr std::uint16_t DEFAULT_PORT_WSS = 443;
inline constexpr std::uint16_t DEFAULT_PORT_WS = 80;

struct Endpoint {
  std::string scheme;                // as written, case kept
  std::string host;                  // for the resolver and TLS (an IPv6 address unbracketed)
  bool host_is_ip = false;           // an IPv4 or IPv6 literal
  std::optional<std::uint16_t> port; // only when the URL names one
  std::string host_field;            // the Host field: authority without user information
  std::string target;                // path and query, "/" when the path is empty
};

// The error is the cause ("URL error: …", "HTTP format error: …").
std::expected<Endpoint, std::string> read_endpoint(std::string_view url);

// The opening request, whole: its request line and exactly the fields the platform expects,
// in its order, the values written as given.
std::string opening_request(const Endpoint &endpoint, std::string_view key,
                            std::string_view authorization);

// The named port, else the scheme's default; the error is the cause.
std::expected<std::uint16_t, std::string> endpoint_port(const Endpoint &endpoint);

// "Bearer {key}", refused (with "failed to parse header value") when a byte is a control
// character other than TAB.
std::expected<std::string, std::string> authorization_value(std::string_view api_key);

// Whether a header value can be written as text: visible ASCII, space and TAB only.
bool is_header_text(std::string_view value);

// Whether `host` can serve as a TLS server name (a DNS name or an IP address).
bool is_tls_server_name(const Endpoint &endpoint);

} // namespace tarvelo::cloud
