#pragma once
// TLS for the cloud link: a client context that trusts only the root certificates built
// into the program, so that the machine's own certificate store plays no part.

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tarvelo::tls {

// Generated at build time from a public PEM bundle.
extern const unsigned char BUILTIN_ROOTS_PEM[];
extern const std::size_t BUILTIN_ROOTS_PEM_LEN;

// A client context that verifies the peer against the certificates of `roots_pem` only.
// The error is the TLS layer's description of what could not be set up.
std::expected<boost::asio::ssl::context, std::string>
make_client_context(std::string_view roots_pem);

// The process-wide client context with the built-in roots, made on first use.
std::expected<boost::asio::ssl::context *, std::string> builtin_client_context();

// How many certificates a context trusts (for checks of the built-in set).
std::size_t trusted_count(boost::asio::ssl::context &context);

} // namespace tarvelo::tls
