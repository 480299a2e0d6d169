/*
 * Certifies a bill from the HTTP route and answers with its result as JSON. The answer carries a
 * callback that logs a warning if the response never reaches the client, because the device has
 * already certified the bill.
 */
#include "server/handlers/invoice.hpp"

#include "calls/bill.hpp"
#include "driver/jobs.hpp"
#include "logging/logging.hpp"
#include "server/http/errors.hpp"

#include <string>
#include <utility>

namespace tarvelo::server {

boost::asio::awaitable<Answer> handle_bill(BillInput bill) {
  // Copied before the bill is moved into certify_bill, because the lost-answer callback still
  // needs the number.
  std::string invoice_number = bill.invoice_number;
  Result<mcf::InvoiceResult> certified =
      co_await calls::certify_bill(std::move(bill), calls::BillSource::Http);
  if (!certified)
    co_return error_to_response(std::move(certified.error()));
  Response response = json_response(
      http::status::ok, calls::invoice_result_json(*certified, calls::ResultOrder::Sorted));
  co_return Answer(std::move(response), [invoice_number = std::move(invoice_number),
                                         result = std::move(*certified)] {
    mcf::warn_undelivered_certification(log::TARGET_SERVER, invoice_number, result);
  });
}

} // namespace tarvelo::server
