#pragma once
// One accepted connection: read a request, answer it, again while the peer keeps it open.

#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarvelo::server {

// Every wait for the client is bounded, so that no client can hold a connection, and the
// descriptor with it, for ever; a wait past its deadline ends the connection unanswered.
// Handling a request (a bill on the device) is no wait for the client and has no deadline.
// The head of a connection's first request, from the accept.
inline constexpr std::chrono::seconds REQUEST_HEAD_DEADLINE{60};
// Each read of a request body.
inline constexpr std::chrono::seconds BODY_READ_DEADLINE{60};
// A kept-alive connection: from the end of an answer to the end of the next request's head.
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE_DEADLINE{75};
// Writing an answer (a client that does not read it).
inline constexpr std::chrono::seconds ANSWER_WRITE_DEADLINE{60};
// The memory that the bodies of all requests in progress may hold together. Past it, a new
// body is refused unread (503) until others are done.
inline constexpr std::size_t REQUEST_BODIES_MEMORY_LIMIT_BYTES = 256 * 1024 * 1024;
// After refusing a request whose rest was not read (a header or body over its limit, bytes
// that do not parse), the connection is closed; that rest is read and dropped for at most
// this long first, so that the peer, still sending, gets the answer instead of a reset.
inline constexpr std::chrono::seconds UNREAD_REST_DRAIN_LIMIT{5};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const App> app);

} // namespace tarvelo::server
