// Bill requests as JSON text, the body of POST /bill: read into a bill, validated as the
// HTTP path does, and a bill that reads is also sent through the invoice sequence to an
// MCF that accepts everything, so that its texts are escaped and its numbers formatted.
//
// The same text is also read the way the cloud link reads a payload (parsed whole, then
// read from the tree): both roads must give the same bill, or the same error apart from
// the position that only the text road knows.
#include "calls/bill.hpp"
#include "driver/commands/info.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/serial.hpp"
#include "logging/logging_filter.hpp"
#include "logging/logging_install.hpp"
#include "json/bill_input.hpp"
#include "json/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>

namespace {
using namespace tarvelo;

mcf::McfResponse accepting_answer(std::uint8_t cmd) {
  mcf::McfResponse answer;
  answer.cmd = cmd;
  switch (cmd) {
  case mcf::CMD_DEVICE_INFO:
    answer.data = "NIM1,IFU1,20260101120000,5,4,0,,,,,,0.00,18.00,10.00,5.5,1e3,-2,abc,,"
                  "0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0,0,0,0";
    break;
  case mcf::CMD_SUBTOTAL:
    answer.data = "2000.00,0,0";
    break;
  case mcf::CMD_CLIENT_INFO:
  case mcf::CMD_PAYMENT:
    answer.data = "R";
    break;
  case mcf::CMD_CLOSE_INVOICE:
    answer.data = "7,8,FV,20260101120500,NIM1,IFU1,SEC1,INV1";
    break;
  default:
    break;
  }
  return answer;
}
std::string_view without_position(std::string_view message) {
  const auto at = message.rfind(" at line ");
  return at == std::string_view::npos ? message : message.substr(0, at);
}

// Surplus elements of a record given as an array are the one difference the two roads
// have by design: the text road calls them trailing, the tree road counts them.
bool surplus_elements(const BillReadError &text_error, std::string_view tree_error) {
  const std::string_view text = without_position(text_error.message);
  return text_error.syntax && (text == "trailing characters" || text == "trailing comma") &&
         tree_error.starts_with("invalid length ") && tree_error.ends_with(" elements in sequence");
}

void compare_with_tree_road(std::string_view text,
                            const std::expected<BillInput, BillReadError> &by_text) {
  json::TextReader reader(text);
  auto tree = reader.parse_value();
  if (!tree)
    return; // malformed, or nested deeper than a tree may be: the text road alone
  const auto by_tree = read_bill_input_buffered(std::move(*tree));
  if (by_text && by_tree) {
    if (!(*by_text == *by_tree))
      std::abort();
    return;
  }
  if (by_text.has_value() != by_tree.has_value()) {
    if (!by_text && surplus_elements(by_text.error(), by_tree.error()))
      return;
    std::abort();
  }
  if (surplus_elements(by_text.error(), by_tree.error()))
    return;
  if (without_position(by_text.error().message) != by_tree.error())
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log::install(*log::Filter::parse("trace"), false, ::open("/dev/null", O_WRONLY));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto bill = read_bill_input(text);
  compare_with_tree_road(text, bill);
  if (!bill) {
    if (bill.error().message.find(" at line ") == std::string::npos)
      std::abort(); // every failure of the text road says where it happened
    return 0;
  }
  (void)calls::validate_bill(*bill);
  (void)mcf::check_bill_texts(*bill);

  const mcf::SendFn send = [](mcf::SerialPort &, std::uint8_t cmd, std::string_view) {
    return Result<mcf::McfResponse>(accepting_answer(cmd));
  };
  mcf::SerialPort placeholder;
  const mcf::PaymentRetry no_pause{std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}};
  auto result = mcf::run_invoice_sequence(placeholder, send, std::move(*bill), no_pause);
  if (result)
    (void)calls::invoice_result_json(*result, calls::ResultOrder::Sorted);
  return 0;
}
