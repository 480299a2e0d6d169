/*
 * Certifies one bill and turns a certification into JSON. certify_bill checks the bill as its
 * source asks, then runs the invoice job on the device with a ClosingWatch that both the job and
 * this coroutine hold. Once the job ends, that watch tells whether a failure came after the
 * closing was sent. invoice_result_json lists the ten members in record order and, for the sorted
 * form, moves them into an object.
 */
#include "calls/bill.hpp"

#include "driver/jobs.hpp"
#include "logging/logging.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace tarvelo::calls {

boost::asio::awaitable<Result<mcf::InvoiceResult>> certify_bill(BillInput bill, BillSource source,
                                                                std::string cloud_invoice_id) {
  // Only HTTP bills meet validate_bill. Both roads then meet check_bill_texts, and either refusal
  // returns before a job is built.
  if (source == BillSource::Http)
    if (Result<void> valid = validate_bill(bill); !valid)
      co_return std::unexpected(std::move(valid.error()));
  // Both roads: a text that could add or split a field never reaches the device.
  if (Result<void> texts = mcf::check_bill_texts(bill); !texts)
    co_return std::unexpected(std::move(texts.error()));
  // Named before the co_await (see rt::run_blocking).
  auto closing = std::make_shared<mcf::ClosingWatch>();
  // The same ClosingWatch goes into the job and stays here, so it can still be asked about the
  // closing after run_on_device returns.
  auto job = mcf::invoice_job(std::move(bill), closing);
  Result<mcf::InvoiceResult> certified = co_await mcf::run_on_device(std::move(job));
  // The warning needs both a failed result and a non-null uncertain(). A failure before the
  // closing went out, or any success, logs nothing here.
  if (!certified)
    if (const mcf::ClosingSent *sent = closing->uncertain()) {
      // The Cloud road logs under the WS target with the platform's id; the HTTP road logs under
      // the server target with no id.
      const bool cloud = source == BillSource::Cloud;
      mcf::warn_uncertain_certification(cloud ? log::TARGET_WS : log::TARGET_SERVER,
                                        cloud ? std::optional(std::move(cloud_invoice_id))
                                              : std::nullopt,
                                        *sent, certified.error());
    }
  // The result goes back unchanged, whether or not a warning was logged.
  co_return certified;
}

json::Value invoice_result_json(mcf::InvoiceResult result, ResultOrder order) {
  json::Value::Ordered members{{"qr_code", std::move(result.qr_code)},
                               {"security_code", std::move(result.security_code)},
                               {"nim", std::move(result.nim)},
                               {"ifu", std::move(result.ifu)},
                               {"invoice_number", std::move(result.invoice_number)},
                               {"datetime", std::move(result.datetime)},
                               {"bill_counter", std::move(result.bill_counter)},
                               {"total_counter", std::move(result.total_counter)},
                               {"bill_type", std::move(result.bill_type)},
                               {"mcf_reference", std::move(result.mcf_reference)}};
  // Record order keeps the listing above as it is, with no second container.
  if (order == ResultOrder::Record)
    return members;
  // The sorted form moves each member into an Object.
  json::Value::Object sorted;
  for (auto &[name, value] : members)
    sorted.emplace(std::move(name), std::move(value));
  return sorted;
}

} // namespace tarvelo::calls
