/*
 * Turns one platform text into at most one reply. handle_cloud_message parses the text, hands BILL
 * to handle_bill and CHECK, INFO and PORTS to their own handlers, and drops PONG and unreadable
 * text. Each reply is JSON built by the helpers below; BILL_RESULT uses Value::Ordered so its
 * members keep the order written here. A certified bill's reply also carries an on_lost action
 * that logs the undelivered certification, so whoever writes the reply can report one that never
 * arrived.
 */
#include "ws_client/handler.hpp"

#include "calls/bill.hpp"
#include "calls/device.hpp"
#include "driver/jobs.hpp"
#include "logging/logging.hpp"
#include "ws_client/incoming.hpp"
#include "json/writer.hpp"

#include <utility>

namespace tarvelo::cloud {
namespace {

using json::Value;

std::string success_reply(std::string_view type, Value data) {
  return json::to_string(
      Value::Object{{"data", std::move(data)}, {"status", "success"}, {"type", type}});
}

std::string error_reply(std::string_view type, const DriverError &error) {
  return json::to_string(
      Value::Object{{"error", error.to_string()}, {"status", "error"}, {"type", type}});
}

// An error Result goes out with status "error" and the error's display text; a value goes out as
// data with status "success".
std::string data_or_error_reply(std::string_view type, Result<Value> data) {
  if (!data)
    return error_reply(type, data.error());
  return success_reply(type, std::move(*data));
}

// CHECK has no failure branch: check_device yields a report value that is always sent as a
// success, whatever it holds.
boost::asio::awaitable<std::string> handle_check() {
  log::info(log::TARGET_WS, "[wss] CHECK reçu");
  Value report = co_await calls::check_device();
  co_return success_reply("CHECK_RESULT", std::move(report));
}

boost::asio::awaitable<std::string> handle_info() {
  log::info(log::TARGET_WS, "[wss] INFO reçu");
  Result<Value> info = co_await calls::device_info();
  co_return data_or_error_reply("INFO_RESULT", std::move(info));
}

boost::asio::awaitable<std::string> handle_ports() {
  log::info(log::TARGET_WS, "[wss] PORTS reçu");
  Result<Value> ports = co_await calls::ports_report();
  co_return data_or_error_reply("PORTS_RESULT", std::move(ports));
}

// A failed certification is answered with its error text under the message's invoiceId. On success
// the reply text is built from copies of the id and the result, and the originals move into
// on_lost, which keeps the certification for the warning if the write fails.
boost::asio::awaitable<CloudReply> handle_bill(CertifyMsg message) {
  log::info(log::TARGET_WS, "[wss] BILL reçu — invoiceId: {}", log::escaped(message.invoice_id));
  Result<mcf::InvoiceResult> result = co_await calls::certify_bill(
      std::move(message.payload), calls::BillSource::Cloud, message.invoice_id);
  if (!result) {
    std::string error = result.error().to_string();
    log::error(log::TARGET_WS, "[wss] Erreur certification {} : {}",
               log::escaped(message.invoice_id), log::escaped(error));
    co_return CloudReply{build_bill_error_reply(std::move(message.invoice_id), std::move(error))};
  }
  log::info(log::TARGET_WS, "[wss] CERTIFIED {} — DGI# {}", log::escaped(message.invoice_id),
            log::escaped(result->invoice_number));
  std::string text = build_bill_result_reply(message.invoice_id, *result);
  co_return CloudReply{std::move(text), [invoice_id = std::move(message.invoice_id),
                                         certified = std::move(*result)] {
                         mcf::warn_undelivered_certification(log::TARGET_WS, invoice_id, certified);
                       }};
}

} // namespace

boost::asio::awaitable<std::optional<CloudReply>> handle_cloud_message(std::string text) {
  std::expected<IncomingMsg, std::string> message = parse_incoming_msg(text);
  // Unreadable text gets no reply, and its log line quotes at most LOG_PAYLOAD_MAX_BYTES bytes of
  // it.
  if (!message) {
    log::warn(log::TARGET_WS, "[wss] Message non reconnu : {} — payload: {}",
              log::escaped(message.error()),
              log::escaped(truncate_for_log(text, LOG_PAYLOAD_MAX_BYTES)));
    co_return std::nullopt;
  }
  // BILL is taken first because its message is moved out into handle_bill; the remaining kinds
  // carry no members.
  if (auto *certify = std::get_if<CertifyMsg>(&*message))
    co_return co_await handle_bill(std::move(*certify));
  // Each reply text is named before the co_await (see rt::run_blocking), not yielded into the
  // braced initialiser of its reply.
  std::string reply;
  // Of the variant's other alternatives only PongMsg reaches the final else.
  if (std::holds_alternative<CheckMsg>(*message))
    reply = co_await handle_check();
  else if (std::holds_alternative<InfoMsg>(*message))
    reply = co_await handle_info();
  else if (std::holds_alternative<PortsMsg>(*message))
    reply = co_await handle_ports();
  else
    co_return std::nullopt; // PONG: the platform's answer to our keep-alive
  co_return CloudReply{std::move(reply)};
}

std::string build_bill_error_reply(std::string invoice_id, std::string error) {
  return json::to_string(Value::Ordered{{"type", "BILL_RESULT"},
                                        {"invoiceId", std::move(invoice_id)},
                                        {"status", "error"},
                                        {"error", std::move(error)}});
}

// The data object comes from invoice_result_json in ResultOrder::Record order.
std::string build_bill_result_reply(std::string invoice_id, mcf::InvoiceResult result) {
  return json::to_string(Value::Ordered{
      {"type", "BILL_RESULT"},
      {"invoiceId", std::move(invoice_id)},
      {"status", "success"},
      {"data", calls::invoice_result_json(std::move(result), calls::ResultOrder::Record)}});
}

// Example: bytes 'a','b',0xC3,0xA9,'x' with limit 3. text[3] is 0xA9, a continuation byte, so end
// drops to 2. text[2] is 0xC3, a lead byte, so the loop stops and "ab" is returned. text[end] is
// always in range because the loop starts only when size exceeds limit.
std::string_view truncate_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t end = limit;
  // Back off while the first byte left out continues the character before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

} // namespace tarvelo::cloud
