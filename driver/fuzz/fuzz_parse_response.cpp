// Answer frames as the MCF might send them: checked and decoded, and every decoded answer
// read further by the information queries and the invoice sequence, which split, trim and
// quote whatever DATA the device put there.
#include "driver/commands/info.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/protocol/response.hpp"
#include "driver/serial.hpp"
#include "logging/logging_filter.hpp"
#include "logging/logging_install.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>

namespace {
using namespace tarvelo;

BillInput small_bill() {
  BillInput bill;
  bill.isf = "ISF1";
  bill.invoice_number = "F-1";
  bill.client_type = "PM";
  bill.products = {{.label = "Pain", .tax = "B", .price = 1000, .quantity = 2}};
  bill.payments = {{"V", 2000}};
  bill.supplementary_info = {{"1", "Merci"}};
  return bill;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The payment retries log at WARN; the lines go nowhere but their formatting runs.
  log::install(*log::Filter::parse("trace"), false, ::open("/dev/null", O_WRONLY));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  auto answer = mcf::parse_response(bytes);
  if (!answer) {
    if (answer.error().kind() != ErrorKind::Serial)
      std::abort();
    return 0;
  }
  if (mcf::describe_utf8_fault(answer->data))
    std::abort(); // a decoded answer is always valid UTF-8

  // The same answer to every command.
  const mcf::SendFn send = [&](mcf::SerialPort &, std::uint8_t, std::string_view) {
    return Result<mcf::McfResponse>(*answer);
  };
  mcf::SerialPort placeholder;
  (void)mcf::query_full_info(placeholder, send);
  const mcf::PaymentRetry no_pause{std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}};
  (void)mcf::run_invoice_sequence(placeholder, send, small_bill(), no_pause);
  return 0;
}
