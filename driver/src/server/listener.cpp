/*
 * Turns a configured "host:port" text into a listening TCP acceptor. The text is first read as a
 * literal IPv4 or bracketed IPv6 socket address; otherwise its host is resolved on a blocking job.
 * Each resulting endpoint is then opened, bound and listened on in turn. The first that succeeds
 * is returned, or else the last failure, described with its OS error number where it has one.
 */
#include "server/listener.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_category.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

namespace tarvelo::server {

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  // from_chars stops at a non-digit and reports result_out_of_range above 65535, so "8080x" fails
  // the end check and "70000" fails the error check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return port;
}

// The system resolver, run as a blocking job.
std::expected<Endpoints, std::string> resolve(const std::string &host, const std::string &port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  // EAI_SYSTEM puts the cause in errno, so it is described as an OS error; other statuses take
  // their text from gai_strerror.
  if (const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    const std::string cause = status == EAI_SYSTEM
                                  ? describe_system_error(boost::system::error_code(
                                        errno, boost::system::system_category()))
                                  : ::gai_strerror(status);
    return std::unexpected("failed to lookup address information: " + cause);
  }
  Endpoints endpoints;
  for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
    // The hints leave the address family open, so entries of other families are skipped here.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
      continue;
    tcp::endpoint endpoint;
    // The endpoint is resized to the entry's own length, so an IPv6 entry keeps its full
    // sockaddr_in6.
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // May be empty; bind_listener then reports that nothing resolved.
  return endpoints;
}

asio::awaitable<std::expected<Endpoints, std::string>> endpoints_of(const std::string &address) {
  if (auto endpoint = parse_socket_address(address))
    co_return Endpoints{*endpoint};
  // The port is whatever follows the last colon, and the host is everything before it.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(std::string("invalid socket address"));
  // Named before the co_await (see rt::run_blocking).
  auto lookup = [host = address.substr(0, colon), port = address.substr(colon + 1)] {
    return resolve(host, port);
  };
  auto resolved = co_await rt::run_blocking(std::move(lookup));
  // Two levels of failure: a failure of the job itself is turned to text here, while a resolver
  // failure inside *resolved passes through unchanged.
  if (!resolved)
    co_return std::unexpected(resolved.error().to_string());
  co_return std::move(*resolved);
}

std::expected<void, boost::system::error_code> listen_on(tcp::acceptor &acceptor,
                                                         const tcp::endpoint &endpoint) {
  // Each step runs only if every step before it succeeded, so error holds the first failure.
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error)
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error)
    acceptor.non_blocking(true, error);
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(tcp::acceptor::max_listen_connections, error);
  // Closing leaves nothing open on failure; the close's own error is ignored so the first failure
  // is the one reported.
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(error);
  }
  return {};
}
} // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code error;
  // "[::1]:8080" gives host "::1" and port 8080. Without brackets only a dotted IPv4 host is
  // taken, so "localhost:8080" gives nullopt and is resolved instead.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), error);
    if (error)
      return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto address = asio::ip::make_address_v4(host, error);
  if (error)
    return std::nullopt;
  return tcp::endpoint(address, *port);
}

std::string describe_system_error(const boost::system::error_code &error) {
  // These categories carry an errno value, shown as "(os error N)"; other categories give only
  // their message.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    return fmt::format("{} (os error {})", error.message(), error.value());
  return error.message();
}

asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await endpoints_of(address);
  if (!endpoints)
    co_return std::unexpected(std::move(endpoints.error()));
  std::optional<std::string> last_failure;
  // Endpoints are tried in resolver order, each with a fresh acceptor; only the last failure is
  // kept.
  for (const auto &endpoint : *endpoints) {
    tcp::acceptor acceptor(executor);
    auto listening = listen_on(acceptor, endpoint);
    if (listening)
      co_return std::move(acceptor);
    last_failure = describe_system_error(listening.error());
  }
  // The fallback text is used only when the resolver returned no endpoints.
  co_return std::unexpected(last_failure.value_or("could not resolve to any address"));
}

} // namespace tarvelo::server
