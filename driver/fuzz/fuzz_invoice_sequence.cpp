// Bills as the cloud platform may send them (read, never validated) meeting an MCF that
// answers anything: the invoice sequence escapes, formats and splits whatever both sides
// hand it. The bill's values and the device's answers are drawn from the input, so that
// both stay in reach of the fuzzer without having to spell JSON or frames.
#include "calls/bill.hpp"
#include "driver/commands/info.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/protocol/response.hpp"
#include "driver/serial.hpp"
#include "logging/logging_filter.hpp"
#include "logging/logging_install.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>

namespace {
using namespace tarvelo;

constexpr std::size_t TEXT_MAX = 80;

// Both sides only ever hand over UTF-8 (the JSON reader and the answer checks refuse
// anything else); a draw that is not keeps its ASCII bytes.
std::string utf8(std::string raw) {
  if (mcf::describe_utf8_fault(raw))
    std::erase_if(raw, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return raw;
}

std::string text(FuzzedDataProvider &in) { return utf8(in.ConsumeRandomLengthString(TEXT_MAX)); }

std::optional<std::string> maybe_text(FuzzedDataProvider &in) {
  if (!in.ConsumeBool())
    return std::nullopt;
  return text(in);
}

// Any number a JSON text can hold: finite, from the smallest subnormal to the largest.
double number(FuzzedDataProvider &in) {
  const double value = in.ConsumeFloatingPoint<double>();
  return std::isfinite(value) ? value : std::numeric_limits<double>::max();
}

std::optional<double> maybe_number(FuzzedDataProvider &in) {
  if (!in.ConsumeBool())
    return std::nullopt;
  return number(in);
}

BillInput bill_from(FuzzedDataProvider &in) {
  BillInput bill;
  bill.operator_id = maybe_text(in);
  bill.operator_name = maybe_text(in);
  bill.client_type = maybe_text(in);
  bill.client_ifu = maybe_text(in);
  bill.client_name = maybe_text(in);
  bill.client_email = maybe_text(in);
  bill.isf = text(in);
  bill.invoice_number = text(in);
  bill.price_mode = maybe_text(in);
  bill.vt = maybe_text(in);
  bill.rt = maybe_text(in);
  bill.rn = maybe_text(in);
  bill.receipt_nature = maybe_text(in);
  bill.psvb = maybe_text(in);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    ProductInput product;
    product.label = text(in);
    product.internal_code = maybe_text(in);
    product.tax = text(in);
    product.price = number(in);
    product.quantity = maybe_number(in);
    product.itype = maybe_text(in);
    product.specific_tax_rate = maybe_text(in);
    product.specific_tax_total = maybe_number(in);
    product.specific_tax_desc = maybe_text(in);
    product.original_price = maybe_number(in);
    product.price_change_explanation = maybe_text(in);
    bill.products.push_back(std::move(product));
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    bill.payments.push_back({text(in), number(in)});
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    bill.supplementary_info.push_back({text(in), maybe_text(in)});
  return bill;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log::install(*log::Filter::parse("trace"), false, ::open("/dev/null", O_WRONLY));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  BillInput bill = bill_from(in);
  (void)calls::validate_bill(bill);
  (void)mcf::check_bill_texts(bill);

  // The rest of the input answers the commands, one answer text each, as the exchange
  // would hand them over (DATA checked and unescaped).
  const mcf::SendFn send = [&in](mcf::SerialPort &, std::uint8_t cmd, std::string_view) {
    mcf::McfResponse answer;
    answer.cmd = cmd;
    answer.data = utf8(in.ConsumeRandomLengthString(200));
    return Result<mcf::McfResponse>(std::move(answer));
  };
  mcf::SerialPort placeholder;
  const mcf::PaymentRetry no_pause{std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}};
  auto result = mcf::run_invoice_sequence(placeholder, send, std::move(bill), no_pause);
  if (result)
    (void)calls::invoice_result_json(*result, calls::ResultOrder::Sorted);
  return 0;
}
