#pragma once
// What the cloud link does with one message from the platform, and the reply it sends.

#include "driver/commands/invoice.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::cloud {

// The most bytes of an unreadable message that its log line quotes.
inline constexpr std::size_t LOG_PAYLOAD_MAX_BYTES = 200;

// A reply to the platform, and what to do when it cannot be sent: a certified bill's reply
// carries the only copy of its certification outside the device.
struct CloudReply {
  std::string text;
  std::function<void()> on_lost; // empty: nothing is lost with this reply
};

// Reads the message, does its device work and gives the reply, if any. Never fails: an
// unreadable text is logged and gets no reply; a failed device job is answered.
boost::asio::awaitable<std::optional<CloudReply>> handle_cloud_message(std::string text);

// {"type":"BILL_RESULT","invoiceId":…,"status":"error","error":…}, members in this order.
std::string build_bill_error_reply(std::string invoice_id, std::string error);

// {"type":"BILL_RESULT","invoiceId":…,"status":"success","data":{…}}, the data members in
// the order of InvoiceResult.
std::string build_bill_result_reply(std::string invoice_id, mcf::InvoiceResult result);

// The longest beginning of `text` of at most `limit` bytes that ends on a UTF-8 character
// boundary.
std::string_view truncate_for_log(std::string_view text, std::size_t limit);

} // namespace tarvelo::cloud
