#include "server/handlers/invoice.hpp"

#include "driver/jobs.hpp"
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

boost::asio::awaitable<Response> handle_bill(BillInput bill) {
  if (Result<void> valid = validate_bill(bill); !valid)
    co_return error_to_response(std::move(valid.error()));
  // Jobs are named before the co_await: GCC 12 mishandles owning temporaries there.
  auto job = mcf::invoice_job(std::move(bill));
  Result<mcf::InvoiceResult> certified = co_await mcf::run_on_device(std::move(job));
  if (!certified)
    co_return error_to_response(std::move(certified.error()));
  co_return json_response(http::status::ok, invoice_result_json(*certified));
}

} // namespace tarvelo::server
