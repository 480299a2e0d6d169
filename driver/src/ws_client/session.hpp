#pragma once
// One WebSocket connection to the cloud platform, from the opening handshake to its end.

#include "ws_client/handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::cloud {

inline constexpr std::chrono::seconds PING_INTERVAL_SECS{30};
// The platform must take each message we send (pongs included), and answer the opening (TCP
// connection, TLS and the upgrade's answer), within these; else the connection counts as lost.
inline constexpr std::chrono::seconds WRITE_DEADLINE_SECS{30};
inline constexpr std::chrono::seconds OPENING_DEADLINE_SECS{30};
inline constexpr std::string_view PING_MESSAGE = R"({"type":"PING"})";

// The prefixes of a failed connection; each is followed by the cause.
inline constexpr std::string_view FAIL_URL = "URL invalide : ";
inline constexpr std::string_view FAIL_KEY = "API key invalide : ";
inline constexpr std::string_view FAIL_CONNECT = "Erreur connexion WebSocket : ";
inline constexpr std::string_view FAIL_READ = "Erreur lecture WebSocket : ";
inline constexpr std::string_view FAIL_SEND_PING = "Erreur envoi PING : ";
inline constexpr std::string_view FAIL_SEND_REPLY = "Erreur envoi réponse : ";
inline constexpr std::string_view FAIL_SEND_PONG = "Erreur envoi Pong : ";

// Success: the platform closed the connection. Failure: the text above.
using SessionOutcome = std::expected<void, std::string>;

// Turns the text of one message into the reply to send, if any.
using MessageHandler =
    std::function<boost::asio::awaitable<std::optional<CloudReply>>(std::string)>;

struct SessionSettings {
  std::chrono::milliseconds ping_interval = PING_INTERVAL_SECS;
  std::chrono::milliseconds write_deadline = WRITE_DEADLINE_SECS;
  std::chrono::milliseconds opening_deadline = OPENING_DEADLINE_SECS;
  // How long a connection the platform closed waits for it to acknowledge a reply.
  std::chrono::milliseconds delivery_wait = std::chrono::seconds(5);
  MessageHandler handler;                           // empty: handle_cloud_message
  boost::asio::ssl::context *tls_context = nullptr; // null: the built-in roots
};

// The settings of the running service (periods and deadlines from the hooks).
SessionSettings service_session_settings();

// One connection, run on a strand of its own whatever executor the caller awaits it on.
boost::asio::awaitable<SessionOutcome> run_cloud_session(std::string url, std::string api_key,
                                                         SessionSettings settings);

} // namespace tarvelo::cloud
