#pragma once
// Which host names a request may name when the service listens on the loopback interface
// only. A page whose host name an attacker has rebound to 127.0.0.1 reaches that listener
// with the attacker's name in Host; only names that can never leave the machine are taken.

#include <string_view>

namespace tarvelo::server {

enum class HostVerdict {
  Loopback,  // 127.x.x.x, [::1], localhost or a name under .localhost, with any port
  Foreign,   // a well-formed host that may resolve anywhere
  Malformed, // not a host with an optional port at all
};

// Judges a Host field value (or the authority of an absolute target): the host compared
// without letter case and, for a name, without one trailing dot; the port, when present,
// digits of a value from 1 to 65535 (empty as the URI grammar allows).
HostVerdict judge_host(std::string_view value);

// Whether the configured listen host (`driver_host`) can only be the loopback interface: a
// loopback address in any form the resolver reads (IPv6 with or without brackets),
// localhost or a name under .localhost. Any other name counts as exposed, since what it
// resolves to is not known here.
bool listens_on_loopback(std::string_view driver_host);

} // namespace tarvelo::server
