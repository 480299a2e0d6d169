#include "server/http/host.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tarvelo::server {

namespace {
constexpr std::string_view LOCALHOST = "localhost";

// localhost and the names under it never leave the machine: resolvers answer them with the
// loopback address and nobody can delegate them.
bool is_loopback_name(std::string_view name) {
  if (name.ends_with('.'))
    name.remove_suffix(1); // the same name, written fully qualified
  if (text::equals_ascii_ignoring_case(name, LOCALHOST))
    return true;
  if (name.size() < LOCALHOST.size() + 2)
    return false;
  const std::string_view suffix = name.substr(name.size() - LOCALHOST.size() - 1);
  return suffix.front() == '.' && text::equals_ascii_ignoring_case(suffix.substr(1), LOCALHOST);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return text::hex_digit_value(c) >= 0; }

bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The bytes of a registered name: unreserved, sub-delims and percent escapes, which are
// left encoded (an encoded "localhost" is not taken for one).
bool is_reg_name_byte(char c) {
  return is_alnum(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_valid_port(std::string_view digits) {
  if (digits.empty())
    return true;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c))
      return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return false;
  }
  return value > 0;
}

// A dotted quad of decimal bytes without leading zeros, the only form a browser writes.
std::optional<in_addr> strict_ipv4(std::string_view text) {
  in_addr address{};
  if (!std::ranges::all_of(text, [](char c) { return is_digit(c) || c == '.'; }) ||
      ::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1)
    return std::nullopt;
  return address;
}

std::optional<in6_addr> ipv6(std::string_view text) {
  in6_addr address{};
  if (text.empty() ||
      !std::ranges::all_of(text, [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; }) ||
      ::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1)
    return std::nullopt;
  return address;
}

bool in_loopback_net(const in_addr &address) { return (ntohl(address.s_addr) >> 24) == 127; }
} // namespace

HostVerdict judge_host(std::string_view value) {
  // The forms that local clients write nearly always, judged without parsing the address;
  // the general path below gives them the same verdict.
  for (const std::string_view usual : {std::string_view("127.0.0.1"), LOCALHOST}) {
    if (!value.starts_with(usual))
      continue;
    const std::string_view rest = value.substr(usual.size());
    if (rest.empty() || (rest.front() == ':' && is_valid_port(rest.substr(1))))
      return HostVerdict::Loopback;
  }
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos)
      return HostVerdict::Malformed;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_valid_port(rest.substr(1))))
      return HostVerdict::Malformed;
    const auto address = ipv6(host);
    if (!address)
      return HostVerdict::Malformed;
    return IN6_IS_ADDR_LOOPBACK(&*address) ? HostVerdict::Loopback : HostVerdict::Foreign;
  }
  if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (!is_valid_port(port))
      return HostVerdict::Malformed;
  }
  if (host.empty() || !std::ranges::all_of(host, is_reg_name_byte))
    return HostVerdict::Malformed;
  if (const auto address = strict_ipv4(host))
    return in_loopback_net(*address) ? HostVerdict::Loopback : HostVerdict::Foreign;
  return is_loopback_name(host) ? HostVerdict::Loopback : HostVerdict::Foreign;
}

bool listens_on_loopback(std::string_view driver_host) {
  if (driver_host.empty() || !std::ranges::all_of(driver_host, [](char c) {
        return is_reg_name_byte(c) || c == ':' || c == '[' || c == ']';
      }))
    return false;
  // The resolver reads the older numeric forms too (127.1, 0x7f000001), so they are read
  // here the same way.
  in_addr v4{};
  if (::inet_aton(std::string(driver_host).c_str(), &v4) == 1)
    return in_loopback_net(v4);
  std::string_view v6 = driver_host;
  if (v6.size() >= 2 && v6.front() == '[' && v6.back() == ']')
    v6 = v6.substr(1, v6.size() - 2);
  if (const auto address = ipv6(v6)) {
    if (IN6_IS_ADDR_LOOPBACK(&*address))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&*address)) {
      in_addr mapped{};
      std::copy_n(address->s6_addr + 12, 4, reinterpret_cast<std::uint8_t *>(&mapped.s_addr));
      return in_loopback_net(mapped);
    }
    return false;
  }
  return is_loopback_name(driver_host);
}

} // namespace tarvelo::server
