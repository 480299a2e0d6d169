#include "server/handlers/invoice.hpp"

#include "driver/jobs.hpp"
#include "logging/logging.hpp"
#include "server/http/errors.hpp"

namespace tarvelo::server {

json::Value invoice_result_json(const mcf::InvoiceResult &result) {
  return json::Value::Object{
      {"bill_counter", result.bill_counter},
      {"bill_type", result.bill_type},
      {"datetime", result.datetime},
      {"ifu", result.ifu},
      {"invoice_number", result.invoice_number},
      {"mcf_reference", result.mcf_reference},
      {"nim", result.nim},
      {"qr_code", result.qr_code},
      {"security_code", result.security_code},
      {"total_counter", result.total_counter},
  };
}

boost::asio::awaitable<Response> handle_bill(BillInput bill, const Request &request) {
  if (Result<void> valid = validate_bill(bill); !valid)
    co_return error_to_response(std::move(valid.error()));
  std::string invoice_number = bill.invoice_number;
  // Jobs are named before the co_await: GCC 12 mishandles owning temporaries there.
  auto job = mcf::invoice_job(std::move(bill));
  Result<mcf::InvoiceResult> certified = co_await mcf::run_on_device(std::move(job));
  if (!certified)
    co_return error_to_response(std::move(certified.error()));
  Response response = json_response(http::status::ok, invoice_result_json(*certified));
  request.on_undelivered = [invoice_number = std::move(invoice_number),
                            result = std::move(*certified)] {
    mcf::warn_undelivered_certification(log::TARGET_SERVER, invoice_number, result);
  };
  co_return response;
}

} // namespace tarvelo::server
