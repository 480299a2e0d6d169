// A wss connection through the real session against an in-process TLS WebSocket server
// whose certificate the test trusts: the TLS path, its server name and its name checks.
#include "ws_client/session.hpp"
#include "ws_client/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvelo::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool.
class TestCertificate {
public:
  TestCertificate() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvelo-tls-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ok_ = std::system(command.c_str()) == 0;
  }
  ~TestCertificate() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string cert() const { return read_file(dir_ / "cert.pem"); }
  std::string key() const { return read_file(dir_ / "key.pem"); }

private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// Accepts one connection, sends one text message, reads the reply and closes cleanly.
class OneShotServer {
public:
  explicit OneShotServer(const TestCertificate &certificate)
      : tls_(asio::ssl::context::tls_server), acceptor_(context_, {tcp::v4(), 0}) {
    const std::string cert = certificate.cert(), key = certificate.key();
    tls_.use_certificate_chain(asio::buffer(cert));
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() { finish(); }
  unsigned short port() const { return port_; }
  // Waits for the connection to end; the text the client replied, if any.
  std::string finish() {
    if (thread_.joinable())
      thread_.join();
    return reply_;
  }

private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(context_);
    acceptor_.accept(socket, ec);
    if (ec)
      return;
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (ec)
      return;
    ws.accept(ec);
    if (ec)
      return;
    ws.text(true);
    ws.write(asio::buffer(std::string_view(R"({"type":"CHECK"})")), ec);
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (!ec)
      reply_ = beast::buffers_to_string(buffer.data());
    ws.close(beast::websocket::close_code::normal, ec);
  }

  asio::io_context context_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string reply_;
};

TEST(SessionTls, VerifiesTheServerAgainstTheGivenRootsAndName) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "the openssl tool could not make a certificate";
  auto trusted = tls::make_client_context(certificate.cert());
  ASSERT_TRUE(trusted) << trusted.error();

  struct Case {
    std::string host;
    std::optional<std::string> failure_part; // nullopt: the connection succeeds
  };
  const Case cases[] = {
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      // The loopback network answers on 127.0.0.2 too, but the certificate does not name it.
      {"127.0.0.2", "IP address mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    OneShotServer server(certificate);
    SessionSettings settings;
    settings.tls_context = &*trusted;
    settings.handler = [](std::string text) -> asio::awaitable<std::optional<CloudReply>> {
      co_return CloudReply{"echo " + text};
    };
    asio::io_context context;
    auto outcome = asio::co_spawn(
        context,
        run_cloud_session("wss://" + c.host + ":" + std::to_string(server.port()) + "/mcf/ws",
                          "key", settings),
        asio::use_future);
    context.run();
    const SessionOutcome result = outcome.get();
    const std::string reply = server.finish();
    if (!c.failure_part) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(reply, R"(echo {"type":"CHECK"})");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with("Erreur connexion WebSocket : IO error: "))
          << result.error();
      EXPECT_NE(result.error().find(*c.failure_part), std::string::npos) << result.error();
    }
  }
}

} // namespace
} // namespace tarvelo::cloud
