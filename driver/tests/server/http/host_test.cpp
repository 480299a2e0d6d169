// The host rule of a loopback listener, as pure functions over text.
#include "server/http/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvelo::server {
namespace {

// A Host value gets one of three verdicts. Loopback covers the label localhost, or a name ending
// in it, in any letter case with at most one trailing dot; the exact dotted form 127.x.y.z; and a
// bracketed ::1 in any spelling. Other numeric spellings (127.1, leading zeros, hex, a bare
// integer, a trailing dot) count as plain names and so are Foreign. Malformed covers an empty
// value, a port of 0, above 65535 or with non-digits, userinfo, a path, unbracketed IPv6, a zone
// id, a NUL byte and non-ASCII bytes. An empty port after the colon is accepted.
TEST(JudgeHost, TakesOnlyNamesThatStayOnTheMachine) {
  using enum HostVerdict;
  struct Case {
    // The type is std::string rather than a C string, so a case built with an explicit length can
    // hold an embedded NUL byte.
    std::string value;
    HostVerdict want;
  };
  const Case cases[] = {
      {"localhost", Loopback},
      {"localhost:38917", Loopback},
      {"LocalHost:1", Loopback},
      {"localhost.", Loopback},
      {"localhost.:65535", Loopback},
      {"localhost:", Loopback}, // an empty port, as the URI grammar allows
      {"pos.localhost", Loopback},
      {"a.b.LOCALHOST.:80", Loopback},
      {"127.0.0.1", Loopback},
      {"127.0.0.1:38917", Loopback},
      {"127.255.3.4", Loopback},
      {"[::1]", Loopback},
      {"[::1]:38917", Loopback},
      {"[0:0:0:0:0:0:0:1]:80", Loopback},
      // Names a page's attacker can point at this machine.
      {"evil.example", Foreign},
      {"evil.example:38917", Foreign},
      {"localhost.evil.example", Foreign},
      {"evil-localhost", Foreign},
      {"xlocalhost", Foreign},
      {".localhost", Foreign},
      {"localhost..", Foreign},
      {"127.0.0.1.evil.example", Foreign},
      // Not the form a browser writes a loopback address in: a name like any other.
      {"127.1", Foreign},
      {"127.000.000.001", Foreign},
      {"2130706433", Foreign},
      {"0x7f.0.0.1", Foreign},
      {"127.0.0.1.", Foreign},
      {"%6cocalhost", Foreign},
      {"128.0.0.1", Foreign},
      {"0.0.0.0", Foreign},
      {"192.168.1.10:38917", Foreign},
      {"[::]", Foreign},
      {"[::2]", Foreign},
      {"[::ffff:127.0.0.1]", Foreign},
      {"[2001:db8::1]:80", Foreign},
      // Not a host with a port.
      {"", Malformed},
      {":38917", Malformed},
      {"localhost:0", Malformed},
      {"localhost:65536", Malformed},
      {"localhost:99999999999999999999", Malformed},
      {"localhost:-1", Malformed},
      {"localhost:80:80", Malformed},
      {"localhost: 80", Malformed},
      {"localhost:8a", Malformed},
      {"local host", Malformed},
      {"user@localhost", Malformed},
      {"localhost/x", Malformed},
      {"::1", Malformed},
      {"[::1", Malformed},
      {"[::1]80", Malformed},
      {"[::1]:", Loopback},
      {"[::1]:65536", Malformed},
      {"[]", Malformed},
      {"[localhost]", Malformed},
      {"[fe80::1%25lo]", Malformed},
      {std::string("[::1\0]", 6), Malformed},
      {std::string("localhost\0", 10), Malformed},
      {"l\xc3\xb6" "calhost", Malformed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(judge_host(c.value), c.want);
  }
}

// The configured listen address is judged more loosely than a Host header. 127.1, a hex integer,
// ::1 with or without brackets and an IPv4-mapped 127 address all count as loopback. Wildcard
// addresses, other networks, names that only begin with localhost, an empty value and a trailing
// space do not.
TEST(ListensOnLoopback, JudgesTheConfiguredHost) {
  struct Case {
    const char *driver_host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.53", true},
      {"127.1", true},
      {"0x7f000001", true},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"pos.localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0::1", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"[::]", false},
      {"192.168.1.10", false},
      {"10.0.0.1", false},
      {"till.example", false},
      {"localhost.example", false},
      {"", false},
      {"127.0.0.1 ", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.driver_host);
    EXPECT_EQ(listens_on_loopback(c.driver_host), c.want);
  }
}

} // namespace
} // namespace tarvelo::server
