#pragma once
// Binding the listening socket of the HTTP server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::server {

// "127.0.0.1:38917" or "[::1]:38917"; no name resolution.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// A system error as "Address already in use (os error 98)".
std::string describe_system_error(const boost::system::error_code &error);

// A listening socket on the current executor for `address` ("host:port"): one socket
// address as written, or else the host resolved on the blocking pool and its addresses
// tried in order. The error is the description of the last failure.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::acceptor, std::string>>
bind_listener(std::string address);

} // namespace tarvelo::server
