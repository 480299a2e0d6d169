#include "ws_client/handler.hpp"

#include "config/config.hpp"
#include "driver/jobs.hpp"
#include "driver/ports.hpp"
#include "logging/logging.hpp"
#include "ws_client/incoming.hpp"
#include "json/device_info.hpp"
#include "json/reports.hpp"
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

boost::asio::awaitable<std::string> handle_check() {
  log::info(log::TARGET_WS, "[wss] CHECK reçu");
  // Any failure only means that the device does not answer; its text is not used.
  auto job = mcf::probe_job(); // named: GCC 12 destroys a temporary in a co_await twice
  const Result<void> probe = co_await mcf::run_on_device(std::move(job));
  co_return success_reply("CHECK_RESULT", check_report(probe.has_value()));
}

boost::asio::awaitable<std::string> handle_info() {
  log::info(log::TARGET_WS, "[wss] INFO reçu");
  auto job = mcf::full_info_job();
  Result<DeviceInfo> info = co_await mcf::run_on_device(std::move(job));
  if (!info)
    co_return error_reply("INFO_RESULT", info.error());
  co_return success_reply("INFO_RESULT", serialize_device_info(std::move(*info)));
}

boost::asio::awaitable<std::string> handle_ports() {
  log::info(log::TARGET_WS, "[wss] PORTS reçu");
  const Result<std::vector<mcf::ListedPort>> ports = co_await mcf::list_ports();
  if (!ports)
    co_return error_reply("PORTS_RESULT", ports.error());
  const std::optional<std::string> detected = co_await mcf::detect_port();
  co_return success_reply("PORTS_RESULT", ports_report(*ports, detected, get_config()));
}

boost::asio::awaitable<CloudReply> handle_bill(CertifyMsg message) {
  log::info(log::TARGET_WS, "[wss] BILL reçu — invoiceId: {}", log::escaped(message.invoice_id));
  // No request rules here: the platform's bills go to the device as they were read.
  auto job = mcf::invoice_job(std::move(message.payload));
  Result<mcf::InvoiceResult> result = co_await mcf::run_on_device(std::move(job));
  if (!result) {
    std::string error = result.error().to_string();
    log::error(log::TARGET_WS, "[wss] Erreur certification {} : {}",
               log::escaped(message.invoice_id), log::escaped(error));
    co_return CloudReply{build_bill_error_reply(std::move(message.invoice_id), std::move(error))};
  }
  log::info(log::TARGET_WS, "[wss] CERTIFIED {} — DGI# {}", log::escaped(message.invoice_id),
            log::escaped(result->invoice_number));
  CloudReply reply{build_bill_result_reply(message.invoice_id, *result)};
  reply.on_undelivered = [invoice_id = std::move(message.invoice_id),
                          certified = std::move(*result)] {
    mcf::warn_undelivered_certification(log::TARGET_WS, invoice_id, certified);
  };
  co_return reply;
}

} // namespace

boost::asio::awaitable<std::optional<CloudReply>> handle_cloud_message(std::string text) {
  std::expected<IncomingMsg, std::string> message = parse_incoming_msg(text);
  if (!message) {
    log::warn(log::TARGET_WS, "[wss] Message non reconnu : {} — payload: {}",
              log::escaped(message.error()),
              log::escaped(truncate_for_log(text, LOG_PAYLOAD_MAX_BYTES)));
    co_return std::nullopt;
  }
  if (auto *certify = std::get_if<CertifyMsg>(&*message))
    co_return co_await handle_bill(std::move(*certify));
  // Each reply text is named before it is wrapped: GCC 12 frees a temporary that a co_await
  // yields inside a braced initialiser before the initialised object is used.
  std::string reply;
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

std::string build_bill_result_reply(std::string invoice_id, mcf::InvoiceResult result) {
  Value data = Value::Ordered{{"qr_code", std::move(result.qr_code)},
                              {"security_code", std::move(result.security_code)},
                              {"nim", std::move(result.nim)},
                              {"ifu", std::move(result.ifu)},
                              {"invoice_number", std::move(result.invoice_number)},
                              {"datetime", std::move(result.datetime)},
                              {"bill_counter", std::move(result.bill_counter)},
                              {"total_counter", std::move(result.total_counter)},
                              {"bill_type", std::move(result.bill_type)},
                              {"mcf_reference", std::move(result.mcf_reference)}};
  return json::to_string(Value::Ordered{{"type", "BILL_RESULT"},
                                        {"invoiceId", std::move(invoice_id)},
                                        {"status", "success"},
                                        {"data", std::move(data)}});
}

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
