#include "ws_client/client.hpp"
#include "ws_client/session_endpoint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvelo::cloud {
namespace {

TEST(ReadEndpoint, TakesTheRequestPartsFromTheUrl) {
  struct Case {
    std::string url;
    std::string scheme, host, host_field, target;
    std::optional<std::uint16_t> port;
    bool ip;
  };
  const Case cases[] = {
      {"wss://cloud.example.com/mcf/ws", "wss", "cloud.example.com", "cloud.example.com", "/mcf/ws",
       std::nullopt, false},
      {"ws://127.0.0.1:8080/mcf/ws?site=7&x", "ws", "127.0.0.1", "127.0.0.1:8080",
       "/mcf/ws?site=7&x", 8080, true},
      {"ws://host", "ws", "host", "host", "/", std::nullopt, false},
      {"wss://user:secret@host:9443/p#frag", "wss", "host", "host:9443", "/p", 9443, false},
      {"ws://[::1]:9000/a", "ws", "::1", "[::1]:9000", "/a", 9000, true},
      {"WSS://Host.Example/a", "WSS", "Host.Example", "Host.Example", "/a", std::nullopt, false},
      {"http://example.com/page", "http", "example.com", "example.com", "/page", std::nullopt,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = read_endpoint(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->scheme, c.scheme);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->host_field, c.host_field);
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->host_is_ip, c.ip);
  }
}

TEST(ReadEndpoint, RefusesUrlsWithoutAHost) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"/mcf/ws", "URL error: No host name in the URL"},
      {"ws:/mcf/ws", "URL error: No host name in the URL"},
      {"mailto:someone@example.com", "URL error: No host name in the URL"},
      {"ws:///mcf/ws", "URL error: URL contains empty host name"},
      {"ws://:80/mcf/ws", "URL error: URL contains empty host name"},
      {"ws://exa mple.com/", "HTTP format error: invalid format"},
      {"", "URL error: No host name in the URL"},
      {"ws://host:99999/", "HTTP format error: invalid port"},
      // A port that is not 1 to 5 digits up to the path, even where the URI reader reads one.
      {"ws://127.0.0.1:abc/x", "HTTP format error: invalid port"},
      {"ws://127.0.0.1:+80/x", "HTTP format error: invalid port"},
      {"ws://127.0.0.1:80abc/x", "HTTP format error: invalid port"},
      {"ws://127.0.0.1:80:90/x", "HTTP format error: invalid port"},
      {"ws://127.0.0.1:/y", "HTTP format error: invalid port"},
      {"ws://127.0.0.1:-1/", "HTTP format error: invalid port"},
      {"ws://127.0.0.1:%38%30/", "HTTP format error: invalid port"},
      {"ws://[::1]x/y", "HTTP format error: invalid format"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = read_endpoint(c.url);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error(), c.want);
  }
}

TEST(EndpointPort, NamedPortElseTheSchemesDefault) {
  struct Case {
    std::string url;
    std::optional<std::uint16_t> want; // nullopt: scheme not supported
  };
  const Case cases[] = {
      {"wss://h/", 443},          {"ws://h/", 80},          {"ws://h:1234/", 1234},
      {"wss://h:80/", 80},        {"http://h:8080/", 8080}, {"http://h/", std::nullopt},
      {"WSS://h/", std::nullopt}, {"ws://h:080/", 80},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = read_endpoint(c.url);
    ASSERT_TRUE(endpoint);
    auto port = endpoint_port(*endpoint);
    if (c.want) {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, *c.want);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error(), "URL error: URL scheme not supported");
    }
  }
}

TEST(OpeningRequest, TheFieldsInOrderAndTheValuesAsGiven) {
  auto endpoint = read_endpoint("ws://user@127.0.0.1:8080/mcf/ws?site=4");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(opening_request(*endpoint, "dGhlIHNhbXBsZSBub25jZQ==", "Bearer  krv\tkey \t"),
            "GET /mcf/ws?site=4 HTTP/1.1\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Authorization: Bearer  krv\tkey \t\r\n"
            "\r\n");
}

TEST(AuthorizationValue, RefusesControlBytesOnly) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {"krv_live_abc", true},
      {"with\ttab", true},
      {"  spaces  ", true},
      {"clé-non-ascii", true},
      {"ends\n", false},
      {"ends\r", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"\x1b[31m", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    auto value = authorization_value(c.key);
    if (c.valid) {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, "Bearer " + c.key);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), "failed to parse header value");
    }
  }
}

TEST(IsHeaderText, VisibleAsciiSpaceAndTab) {
  EXPECT_TRUE(is_header_text("Bearer abc\tdef ~!"));
  EXPECT_FALSE(is_header_text("Bearer clé"));
  EXPECT_FALSE(is_header_text("Bearer \x7f"));
}

TEST(IsTlsServerName, DnsNamesAndAddresses) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"wss://cloud.example.com/", true},
      {"wss://127.0.0.1/", true},
      {"wss://[::1]/", true},
      {"wss://a_b.example/", true},
      {"wss://-bad.example/", false},
      {"wss://a..b/", false},
      {"wss://bad%20name/", false},
      {"wss://" + std::string(64, 'a') + ".example/", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = read_endpoint(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(is_tls_server_name(*endpoint), c.want);
  }
}

TEST(ReconnectDelay, DoublesUpToSixty) {
  std::vector<std::uint64_t> seen;
  std::uint64_t delay = RECONNECT_DELAY_INITIAL_SECS;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(delay);
    delay = next_reconnect_delay(delay);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

} // namespace
} // namespace tarvelo::cloud
