/*
 * Simulates the MCF by answering each command code with fixed text, the local time and two
 * process-wide atomic counters, after a fixed delay. mock_send dispatches through answer_data. An
 * opening advances both counters and stores the values in the caller's SimulatedInvoice, and the
 * closing takes them back from there. The overload without a job, and send_simulated, use a
 * SimulatedInvoice made for that call only, so their openings and closings never pair. Unknown
 * command codes are logged and answered with empty data.
 */
#include "driver/mock.hpp"

#include "driver/commands/info.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/commands/numbers.hpp"
#include "logging/logging.hpp"
#include "text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <utility>

namespace tarvelo::mcf {

// Both counters start at zero, so the first opening of the process shows 1 and 1.
std::atomic<std::uint32_t> MOCK_BILL_COUNTER{0};
std::atomic<std::uint32_t> MOCK_TOTAL_COUNTER{0};

namespace {

struct HeaderAnswer {
  std::string_view request;
  std::string_view line;
};

// The lookup compares against the request with white space trimmed.
constexpr std::array<HeaderAnswer, 5> HEADER_ANSWERS{{
    {"I0", "SOCIÉTÉ DE TEST SARL"},
    {"I1", "1 RUE DU DÉVELOPPEUR"},
    {"I2", "QUARTIER DIGITAL"},
    {"I3", "+000 00 00 00 00"},
    {"I4", MOCK_EMAIL},
}};

std::uint32_t bill_counter() { return MOCK_BILL_COUNTER.load(); }
std::uint32_t total_counter() { return MOCK_TOTAL_COUNTER.load(); }

InvoiceCounters open_invoice() {
  // fetch_add returns the value before the increment, so counters at 4 and 9 give an opening of
  // {5, 10}. The two counters advance separately, not as one atomic step.
  return InvoiceCounters{MOCK_BILL_COUNTER.fetch_add(1) + 1, MOCK_TOTAL_COUNTER.fetch_add(1) + 1};
}

// A closing shows the counters that its job's opening took: read again at the closing, they
// would show the latest opening of any job, and bills certified side by side would share one
// bill counter and one signature. A closing without an opening shows them as they stand.
InvoiceCounters close_invoice(SimulatedInvoice &job) {
  // exchange also clears the stored opening, so a second closing in the same job falls back to the
  // live counters.
  return std::exchange(job.opened, std::nullopt)
      .value_or(InvoiceCounters{bill_counter(), total_counter()});
}

std::string device_info_answer() {
  // The two timestamps are read separately and can differ across a second boundary.
  const std::string first = mock_timestamp();
  const std::string second = mock_timestamp();
  // Here the total counter comes before the bill counter, the reverse of the opening's answer.
  std::string out = fmt::format("{},{},{},{},{},0,{},FV,MOCKSIG000000,MOCK/0000,0.00,0.00,18.00,"
                                "10.00,0.00",
                                MOCK_NIM, MOCK_IFU, first, total_counter(), bill_counter(), second);
  for (int i = 0; i < 12; ++i)
    out += ",0.00";
  out += ",0,0,0,0";
  return out;
}

std::string_view header_answer(std::string_view request) {
  const std::string_view key = text::trim_white_space(request);
  for (const auto &answer : HEADER_ANSWERS)
    if (answer.request == key)
      return answer.line;
  // An unknown line request gets an empty answer.
  return {};
}

// The item total follows the first "%" of the item line, up to the next tab.
double item_amount(std::string_view data) {
  // Example: "X\t%1500.00\tY" leaves "1500.00" after cutting at the next "%" and then the next
  // tab, which gives 1500.0. A line without "%", or an unreadable piece, counts as 0.
  const std::size_t percent = data.find('%');
  if (percent == std::string_view::npos)
    return 0;
  std::string_view piece = data.substr(percent + 1);
  piece = piece.substr(0, piece.find('%'));
  piece = piece.substr(0, piece.find('\t'));
  return read_decimal(piece).value_or(0.0);
}

std::string subtotal_answer() {
  // The subtotal answer is the same whatever items were added.
  std::string out = "4072.00";
  for (int i = 0; i < 34; ++i)
    out += ",0";
  return out;
}

std::string answer_data(std::uint8_t cmd, std::string_view data, SimulatedInvoice &job) {
  switch (cmd) {
  case CMD_OPEN_INVOICE: {
    const InvoiceCounters opened = open_invoice();
    job.opened = opened;
    return fmt::format("{},{},,,,,, ", opened.bill, opened.total);
  }
  case CMD_DEVICE_INFO:
    return device_info_answer();
  case CMD_SYNC_STATUS:
    return fmt::format("{},0,{}", total_counter(), mock_timestamp());
  case CMD_CLIENT_INFO:
  case CMD_ADDITIONAL_INFO:
    return "R";
  case CMD_TAXPAYER_LINE:
    return std::string(header_answer(data));
  case CMD_ADD_ITEM: {
    const std::string amount = format_two_decimals(item_amount(data));
    return fmt::format("{},{},0,0", amount, amount);
  }
  case CMD_SUBTOTAL:
    return subtotal_answer();
  case CMD_PAYMENT:
    return "R0";
  case CMD_CLOSE_INVOICE: {
    const InvoiceCounters closed = close_invoice(job);
    // The signature pads the bill counter to six digits: bill 7 gives "MOCKSIG000007" and a
    // reference ending in "/7".
    return fmt::format("{},{},FV,{},{},{},MOCKSIG{:06},KRVMOCK001/{}", closed.bill, closed.total,
                       mock_timestamp(), MOCK_NIM, MOCK_IFU, closed.bill, closed.bill);
  }
  default:
    log_mock_unknown_command(cmd);
    return {};
  }
}

} // namespace

std::string mock_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r writes into the caller's struct, so concurrent jobs do not share the C library's
  // static result.
  localtime_r(&now, &local);
  std::array<char, 32> buffer{};
  // strftime returns 0 when the text does not fit, which gives an empty string. Fourteen digits
  // fit in 32 bytes.
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y%m%d%H%M%S", &local);
  return std::string(buffer.data(), length);
}

void log_mock_unknown_command(std::uint8_t cmd) {
  log::warn(log::TARGET_MOCK, "[mock] Commande inconnue : 0x{:02X}", cmd);
}

McfResponse mock_send(std::uint8_t cmd, std::string_view data, SimulatedInvoice &job) {
  // Every command, unknown ones included, waits MOCK_DELAY_MS before it is answered.
  sleep_uninterrupted(std::chrono::milliseconds(MOCK_DELAY_MS));
  McfResponse response;
  response.data = answer_data(cmd, data, job);
  // The answer always carries SEQ_FIRST, whatever sequence number the request used, and the status
  // bytes keep their defaults.
  response.seq = SEQ_FIRST;
  response.cmd = cmd;
  return response;
}

McfResponse mock_send(std::uint8_t cmd, std::string_view data) {
  // A fresh SimulatedInvoice per call is why separate calls never pair an opening with a closing.
  SimulatedInvoice unshared;
  return mock_send(cmd, data, unshared);
}

Result<McfResponse> send_simulated(SerialPort &, std::uint8_t cmd, std::string_view data) {
  return mock_send(cmd, data);
}

SendFn simulated_job_send() {
  // The SimulatedInvoice lives inside the mutable lambda, so every call through this function
  // object shares one job state.
  return [job = SimulatedInvoice{}](SerialPort &, std::uint8_t cmd,
                                    std::string_view data) mutable -> Result<McfResponse> {
    return mock_send(cmd, data, job);
  };
}

} // namespace tarvelo::mcf
