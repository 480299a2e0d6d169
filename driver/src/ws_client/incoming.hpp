#pragma once
// Messages from the cloud platform.

#include "records/records.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tarvelo::cloud {

struct CertifyMsg {
  std::string invoice_id;
  BillInput payload;

  using R = CertifyMsg;
  static constexpr std::string_view phrase = "struct variant IncomingMsg::Certify";
  static constexpr auto members = std::tuple{
      member("invoiceId", &R::invoice_id),
      member("payload", &R::payload),
  };
};
struct CheckMsg {};
struct InfoMsg {};
struct PortsMsg {};
struct PongMsg {};

using IncomingMsg = std::variant<CertifyMsg, CheckMsg, InfoMsg, PortsMsg, PongMsg>;

// Reads one text message; the error is the reading error's display text.
std::expected<IncomingMsg, std::string> parse_incoming_msg(std::string_view text);

} // namespace tarvelo::cloud
