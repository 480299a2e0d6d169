#include "ws_client/session_endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

namespace tarvelo::cloud {

std::expected<Endpoint, std::string> read_endpoint(std::string_view url) {
  // A reference rather than an absolute URI, so that a bare path is read and then refused
  // for its missing host instead of being refused as unreadable.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed)
    return std::unexpected(std::string("HTTP format error: invalid format"));
  const boost::urls::url_view &view = *parsed;
  if (!view.has_authority())
    return std::unexpected(std::string("URL error: No host name in the URL"));
  if (view.encoded_host().empty())
    return std::unexpected(std::string("URL error: URL contains empty host name"));

  Endpoint endpoint;
  endpoint.scheme = view.scheme();
  switch (view.host_type()) {
  case boost::urls::host_type::ipv4:
    endpoint.host = view.host_ipv4_address().to_string();
    endpoint.host_is_ip = true;
    break;
  case boost::urls::host_type::ipv6:
    endpoint.host = view.host_ipv6_address().to_string();
    endpoint.host_is_ip = true;
    break;
  case boost::urls::host_type::ipvfuture:
    endpoint.host = view.encoded_host_address();
    break;
  default:
    endpoint.host = view.host();
    break;
  }
  // The URI reader lets an authority run on into the path ("host:80abc/x" reads as port 80
  // and path "abc/x", "host:abc/x" as an empty port and "[::1]x/y" as path "x/y"). After an
  // authority the path begins with "/" or is empty; anything else is the authority's rest.
  const std::string_view path = view.encoded_path();
  const bool authority_runs_on = !path.empty() && path.front() != '/';
  if (view.has_port()) {
    const std::string_view text = view.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (authority_runs_on || text.empty() || ec != std::errc() ||
        end != text.data() + text.size() || value > 0xFFFF)
      return std::unexpected(std::string("HTTP format error: invalid port"));
    endpoint.port = static_cast<std::uint16_t>(value);
  } else if (authority_runs_on) {
    return std::unexpected(std::string("HTTP format error: invalid format"));
  }
  endpoint.host_field = view.encoded_host_and_port();
  endpoint.target.assign(path.empty() ? std::string_view("/") : path);
  if (view.has_query()) {
    endpoint.target += '?';
    endpoint.target += view.encoded_query();
  }
  return endpoint;
}

std::string opening_request(const Endpoint &endpoint, std::string_view key,
                            std::string_view authorization) {
  std::string request = "GET ";
  request += endpoint.target;
  request += " HTTP/1.1\r\nHost: ";
  request += endpoint.host_field;
  request += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: ";
  request += key;
  request += "\r\nAuthorization: ";
  request += authorization;
  request += "\r\n\r\n";
  return request;
}

std::expected<std::uint16_t, std::string> endpoint_port(const Endpoint &endpoint) {
  if (endpoint.port)
    return *endpoint.port;
  if (endpoint.scheme == "wss")
    return DEFAULT_PORT_WSS;
  if (endpoint.scheme == "ws")
    return DEFAULT_PORT_WS;
  return std::unexpected(std::string("URL error: URL scheme not supported"));
}

std::expected<std::string, std::string> authorization_value(std::string_view api_key) {
  std::string value = "Bearer ";
  value += api_key;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != 0x09) || byte == 0x7F)
      return std::unexpected(std::string("failed to parse header value"));
  }
  return value;
}

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte >= 0x7F))
      return false;
  }
  return true;
}

bool is_tls_server_name(const Endpoint &endpoint) {
  if (endpoint.host_is_ip)
    return true;
  const std::string_view name = endpoint.host;
  if (name.empty() || name.size() > 253)
    return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // An empty label, except the root label after a trailing dot, makes no DNS name.
      if (label == 0)
        return false;
      label = 0;
      continue;
    }
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '_')
      return false;
    if (c == '-' && (label == 0 || i + 1 == name.size() || name[i + 1] == '.'))
      return false;
    if (++label > 63)
      return false;
  }
  return true;
}

} // namespace tarvelo::cloud
