/*
 * Checks the simulated MCF: mock_send's fixed answer per command, the identity and rates that
 * query_info reads from it, and the bill and total counters that only an opening advances. It
 * covers those counters at zero, at their limits and under concurrent openings, per-job counters
 * from simulated_job_send, the wait per command, the warning for an unknown command, the timestamp
 * and a whole bill. MOCK_BILL_COUNTER and MOCK_TOTAL_COUNTER are shared by every test in the
 * process, so tests compare with values read at their start.
 */
#include "driver/mock.hpp"

#include "driver/commands/info.hpp"
#include "driver/commands/invoice.hpp"
#include "logging/logging.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace tarvelo::mcf {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The counters are process-wide: tests read them before and compare with the change.
std::uint32_t bills() { return MOCK_BILL_COUNTER.load(); }

// Turns each literal {ts} into fourteen digits, e.g. "0,{ts}" becomes "0,[0-9]{14}"; the braces
// are escaped because a bare { opens a repetition count.
std::string with_timestamps(std::string pattern) {
  return std::regex_replace(pattern, std::regex("\\{ts\\}"), "[0-9]{14}");
}

// MatchesRegex must match the whole answer, so an empty pattern demands an empty answer. Taxpayer
// lines are read after trimming spaces and CR/LF, and only upper-case I0 to I4 answer. An item's
// amount is the number right after the first %, up to a tab or the end, shown with two decimals;
// text with no %, or a space after it, gives 0.00.
TEST(MockSend, FixedAnswers) {
  struct Case {
    std::uint8_t cmd;
    std::string data;
    std::string want_pattern; // {ts} stands for a timestamp
  } cases[] = {
      {CMD_CLIENT_INFO, "PP,,,,,,", "R"},
      {CMD_ADDITIONAL_INFO, "L1", "R"},
      {CMD_PAYMENT, "V2000.00", "R0"},
      {CMD_SUBTOTAL, "", "4072\\.00(,0){34}"},
      {CMD_TAXPAYER_LINE, "I0", "SOCIÉTÉ DE TEST SARL"},
      {CMD_TAXPAYER_LINE, "I1", "1 RUE DU DÉVELOPPEUR"},
      {CMD_TAXPAYER_LINE, " I2 ", "QUARTIER DIGITAL"},
      {CMD_TAXPAYER_LINE, "I3\r\n", "\\+000 00 00 00 00"},
      {CMD_TAXPAYER_LINE, "I4", "test@example\\.com"},
      {CMD_TAXPAYER_LINE, "i2", ""},
      {CMD_TAXPAYER_LINE, "I5", ""},
      {CMD_TAXPAYER_LINE, "I22", ""},
      {CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%1180.00\t1000.00", "1180\\.00,1180\\.00,0,0"},
      {CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00", "2000\\.00,2000\\.00,0,0"},
      {CMD_ADD_ITEM, "no percent", "0\\.00,0\\.00,0,0"},
      {CMD_ADD_ITEM, "Remise 10% ete\tLOCBIE,B18.00%500.00\t500.00", "0\\.00,0\\.00,0,0"},
      {CMD_ADD_ITEM, "x%0.125", "0\\.12,0\\.12,0,0"},
      {CMD_ADD_ITEM, "x% 5\t", "0\\.00,0\\.00,0,0"},
      {CMD_SYNC_STATUS, "", "[0-9]+,0,{ts}"},
      {CMD_DEVICE_INFO, "",
       "XX01000001-1,0000000000001,{ts},[0-9]+,[0-9]+,0,{ts},FV,MOCKSIG000000,MOCK/0000,0\\.00,"
       "0\\.00,18\\.00,10\\.00,0\\.00(,0\\.00){12},0,0,0,0"},
      {0x7F, "", ""},
  };
  // Whatever the command, including the unknown 0x7F, the answer echoes it with sequence 0x20 and
  // six zero status bytes.
  for (const auto &c : cases) {
    const McfResponse answer = mock_send(c.cmd, c.data);
    EXPECT_THAT(answer.data, MatchesRegex(with_timestamps(c.want_pattern)))
        << std::hex << int(c.cmd) << " " << c.data;
    EXPECT_EQ(answer.seq, 0x20);
    EXPECT_EQ(answer.cmd, c.cmd);
    EXPECT_EQ(answer.status, (std::array<std::uint8_t, 6>{}));
  }
}

// The expected record is built from the mock's constants and from the counters as they stand after
// the query. Only B and C carry rates, 18.00 and 10.00. The timestamp is copied because it follows
// the clock; it is checked for fourteen digits on its own.
TEST(MockSend, DeviceInfoAnswerReadsAsTheMockIdentityRatesAndCounters) {
  SerialPort placeholder;
  auto info = query_info(placeholder, send_simulated);
  ASSERT_TRUE(info);
  EXPECT_THAT(info->datetime, MatchesRegex("[0-9]{14}"));
  McfInfo want;
  want.mid = MOCK_NIM;
  want.ifu = MOCK_IFU;
  want.datetime = info->datetime;
  want.counter = std::to_string(MOCK_TOTAL_COUNTER.load());
  want.sell_bill_counter = std::to_string(bills());
  want.settlement_bill_counter = "0";
  for (std::string McfInfo::*rate :
       {&McfInfo::tax_a, &McfInfo::tax_d, &McfInfo::tax_e, &McfInfo::tax_f, &McfInfo::tax_g,
        &McfInfo::tax_h, &McfInfo::tax_i, &McfInfo::tax_j, &McfInfo::tax_k, &McfInfo::tax_l,
        &McfInfo::tax_m, &McfInfo::tax_n, &McfInfo::tax_o, &McfInfo::tax_p})
    want.*rate = "0.00";
  want.tax_b = "18.00";
  want.tax_c = "10.00";
  want.psvb_a = want.psvb_b = want.psvb_c = want.psvb_d = "0";
  EXPECT_EQ(*info, want);
}

TEST(MockSend, TheEmailPlaceholderFitsSixteenCharacters) {
  const std::string email = mock_send(CMD_TAXPAYER_LINE, "I4").data;
  EXPECT_LE(email.size(), 16u);
  EXPECT_THAT(email, MatchesRegex("[a-z]+@example\\.(com|org|net)"));
}

// Each opening adds one to both counters and answers the new bill and total values followed by
// ",,,,,, ". E.g. with 5 and 9 beforehand, the first answer is "6,10,,,,,, " and the second
// "7,11,,,,,, ".
TEST(MockSend, OpeningIncrementsBothCountersAndClosingShowsThem) {
  const std::uint32_t before = bills();
  const std::uint32_t total_before = MOCK_TOTAL_COUNTER.load();
  const std::string opened = mock_send(CMD_OPEN_INVOICE, "").data;
  const std::string a = std::to_string(before + 1);
  const std::string b = std::to_string(total_before + 1);
  EXPECT_EQ(opened, a + "," + b + ",,,,,, ");
  EXPECT_EQ(mock_send(CMD_OPEN_INVOICE, "").data,
            std::to_string(before + 2) + "," + std::to_string(total_before + 2) + ",,,,,, ");
  // The signature carries the bill counter padded to six digits, e.g. 7 gives MOCKSIG000007;
  // sixteen bytes hold any 32-bit value and the terminator.
  char padded[16];
  std::snprintf(padded, sizeof padded, "%06u", before + 2);
  // The closing answer repeats the last opening's counters, then the bill type, a timestamp, the
  // NIM, the IFU, the signature and the invoice number.
  EXPECT_THAT(mock_send(CMD_CLOSE_INVOICE, "4072.00").data,
              MatchesRegex(std::to_string(before + 2) + "," + std::to_string(total_before + 2) +
                           ",FV,[0-9]{14},XX01000001-1,0000000000001,MOCKSIG" + padded +
                           ",KRVMOCK001/" + std::to_string(before + 2)));
  // Nothing but the opening moves them.
  for (std::uint8_t cmd : {CMD_DEVICE_INFO, CMD_SYNC_STATUS, CMD_CLOSE_INVOICE, CMD_PAYMENT})
    mock_send(cmd, "");
  // Device info, sync status, closing and payment leave the bill counter where the two openings
  // put it.
  EXPECT_EQ(bills(), before + 2);
}

// Sets both counters by hand and puts the saved values back at the end, so tests run later go on
// from where they were.
TEST(MockSend, BeforeAnyOpeningAndAtTheLimits) {
  const std::uint32_t bill = MOCK_BILL_COUNTER.load();
  const std::uint32_t total = MOCK_TOTAL_COUNTER.load();
  MOCK_BILL_COUNTER.store(0);
  MOCK_TOTAL_COUNTER.store(0);
  EXPECT_THAT(mock_send(CMD_CLOSE_INVOICE, "").data,
              MatchesRegex("0,0,FV,[0-9]{14},XX01000001-1,0000000000001,MOCKSIG000000,"
                           "KRVMOCK001/0"));
  // At 999999 the next bill value needs seven digits, and %06 pads without cutting, so the
  // signature grows to MOCKSIG1000000. The total, at the 32-bit maximum, wraps to 0 on opening.
  MOCK_BILL_COUNTER.store(999'999);
  MOCK_TOTAL_COUNTER.store(4'294'967'295u);
  EXPECT_EQ(mock_send(CMD_OPEN_INVOICE, "").data, "1000000,0,,,,,, ");
  EXPECT_THAT(mock_send(CMD_CLOSE_INVOICE, "").data,
              MatchesRegex("1000000,0,FV,[0-9]{14},XX01000001-1,0000000000001,MOCKSIG1000000,"
                           "KRVMOCK001/1000000"));
  MOCK_BILL_COUNTER.store(bill);
  MOCK_TOTAL_COUNTER.store(total);
}

// Sixteen threads each open ten invoices. All 160 bill values and all 160 total values must
// differ, which holds only if no two openings read the same counter values.
TEST(MockSend, ConcurrentOpeningsGetDistinctValues) {
  constexpr int THREADS = 16;
  constexpr int OPENINGS = 10;
  std::vector<std::vector<std::string>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < OPENINGS; ++i)
        seen[t].push_back(mock_send(CMD_OPEN_INVOICE, "").data);
    });
  for (auto &thread : threads)
    thread.join();
  std::set<std::string> bill_values, total_values;
  for (const auto &list : seen)
    for (const auto &answer : list) {
      const auto fields = split_fields(answer);
      bill_values.emplace(fields[0]);
      total_values.emplace(fields[1]);
    }
  EXPECT_EQ(bill_values.size(), std::size_t(THREADS * OPENINGS));
  EXPECT_EQ(total_values.size(), std::size_t(THREADS * OPENINGS));
}

TEST(SimulatedJobSend, ClosingShowsItsOwnOpeningFromAnyThread) {
  // Job a opens, job b opens after it, and a closes on another thread: a's closing shows
  // a's counters, not the latest ones.
  const SendFn a = simulated_job_send();
  const SendFn b = simulated_job_send();
  SerialPort placeholder;
  const auto opened_a = a(placeholder, CMD_OPEN_INVOICE, "");
  const auto opened_b = b(placeholder, CMD_OPEN_INVOICE, "");
  ASSERT_TRUE(opened_a && opened_b);
  std::optional<Result<McfResponse>> closed_a;
  // Joined at once, so a's closing runs on a thread other than the one that opened it, while b's
  // opening stands as the latest.
  std::thread([&] { closed_a = a(placeholder, CMD_CLOSE_INVOICE, "4072.00"); }).join();
  const auto closed_b = b(placeholder, CMD_CLOSE_INVOICE, "4072.00");
  ASSERT_TRUE(closed_a && *closed_a && closed_b);
  const auto opening_a = split_fields(opened_a->data);
  const auto opening_b = split_fields(opened_b->data);
  const auto closing_a = split_fields((*closed_a)->data);
  const auto closing_b = split_fields(closed_b->data);
  EXPECT_NE(opening_a[0], opening_b[0]);
  EXPECT_EQ(std::vector(closing_a.begin(), closing_a.begin() + 2),
            std::vector(opening_a.begin(), opening_a.begin() + 2));
  EXPECT_EQ(std::vector(closing_b.begin(), closing_b.begin() + 2),
            std::vector(opening_b.begin(), opening_b.begin() + 2));
  // Index 6 is the signature: a's bill value padded to six digits, e.g. 42 gives MOCKSIG000042.
  EXPECT_EQ(closing_a[6], fmt::format("MOCKSIG{:06}", std::stoul(std::string(opening_a[0]))));
}

// Five payments taking at least 50 ms shows a wait of at least 10 ms each. Only a lower bound is
// checked, and steady_clock is used because it does not jump when the wall clock is set.
TEST(MockSend, WaitsTenMillisecondsPerCommand) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    mock_send(CMD_PAYMENT, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// Flushing before the capture keeps earlier buffered log lines out of it, and flushing after makes
// the warning reach stdout before it is read. The line carries the level, the logger's target and
// the code as two upper-case hex digits, as the 0x0A case shows.
TEST(MockSend, UnknownCommandIsLoggedAtWarn) {
  tarvelo::log::flush();
  ::testing::internal::CaptureStdout();
  const McfResponse answer = mock_send(0x7F, "x");
  tarvelo::log::flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.data, "");
  EXPECT_THAT(out, ::testing::HasSubstr(" WARN tarvelo_driver::driver::mock: [mock] Commande "
                                        "inconnue : 0x7F\n"));
  tarvelo::log::flush();
  ::testing::internal::CaptureStdout();
  mock_send(0x0A, "");
  tarvelo::log::flush();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("[mock] Commande inconnue : 0x0A\n"));
}

// mktime reads the fields as local time. A tm_isdst of -1 lets it decide whether daylight saving
// applies, instead of the zero left by {}, which would shift summer times by an hour. The bounds
// allow a second of slack on each side of the two clock reads.
TEST(MockTimestamp, FourteenDigitsOfTheLocalTime) {
  const std::time_t before = std::time(nullptr);
  const std::string stamp = mock_timestamp();
  const std::time_t after = std::time(nullptr);
  ASSERT_THAT(stamp, MatchesRegex("[0-9]{14}"));
  std::tm parsed{};
  ASSERT_NE(strptime(stamp.c_str(), "%Y%m%d%H%M%S", &parsed), nullptr);
  parsed.tm_isdst = -1;
  const std::time_t read_back = std::mktime(&parsed);
  EXPECT_GE(read_back, before - 1);
  EXPECT_LE(read_back, after + 1);
}

// One product at 1000, quantity 2, under tax B, paid 2000 in V, runs through the whole invoice
// sequence against the simulator. The invoice number ends in the bill counter, and the QR text
// joins NIM, signature, IFU and timestamp after BFSECEF01. The full info read afterwards reports
// that total as sent, with nothing pending and no error.
TEST(SimulatedMcf, WholeBillEndToEnd) {
  BillInput bill;
  bill.isf = "ISF1";
  bill.invoice_number = "F-1";
  bill.client_type = "PP";
  bill.products = {{.label = "Pain", .tax = "B", .price = 1000, .quantity = 2}};
  bill.payments = {{"V", 2000}};
  bill.supplementary_info = {{"L1", "x"}};
  SerialPort placeholder;
  auto result = run_invoice_sequence(placeholder, send_simulated, std::move(bill));
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string a = result->bill_counter;
  EXPECT_EQ(result->nim, MOCK_NIM);
  EXPECT_EQ(result->ifu, MOCK_IFU);
  EXPECT_EQ(result->bill_type, "FV");
  EXPECT_THAT(result->datetime, MatchesRegex("[0-9]{14}"));
  EXPECT_THAT(result->security_code, MatchesRegex("MOCKSIG[0-9]{6,}"));
  EXPECT_EQ(result->invoice_number, "KRVMOCK001/" + a);
  EXPECT_EQ(result->qr_code, "BFSECEF01;XX01000001-1;" + result->security_code + ";0000000000001;" +
                                 result->datetime);
  EXPECT_EQ(result->mcf_reference, "XX01000001-1-" + result->total_counter);

  auto info = query_full_info(placeholder, send_simulated);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->company_name, "SOCIÉTÉ DE TEST SARL");
  EXPECT_EQ(info->email, MOCK_EMAIL);
  EXPECT_EQ(info->sent_count, result->total_counter);
  EXPECT_EQ(info->pending_count, "0");
  EXPECT_THAT(info->last_sync_date, MatchesRegex("[0-9]{14}"));
  EXPECT_EQ(info->last_error, "");
}

} // namespace
} // namespace tarvelo::mcf
