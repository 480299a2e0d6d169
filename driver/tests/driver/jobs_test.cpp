/*
 * Tests for running device jobs through a DeviceTarget. The target either simulates the device or
 * opens a real port, and the job's frames go through its send function. Most tests pass a
 * pseudo-terminal peer's slave path (PtyMcf) to the opener and inspect the frames it received,
 * along with its open descriptor count. Others script the sends in process with ScriptedMcf.
 * run_sync drives one job to its result, and lasting_context lets several coroutines run jobs at
 * once.
 */
#include "driver/jobs.hpp"

#include "bills.hpp"
#include "config/config.hpp"
#include "driver/mock.hpp"
#include "logging/logging.hpp"
#include "pty_mcf.hpp"
#include "run_sync.hpp"
#include "scripted_mcf.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>

namespace tarvelo::mcf {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::lasting_context;
using ::testing::MatchesRegex;
using testing::pain_bill;
using testing::PtyMcf;
using testing::run_sync;
using testing::ScriptedMcf;
using testing::Sent;

// Answers like an accepting MCF (the scripted defaults).
PtyMcf::Answerer plain_mcf() {
  // Gives the default answer for every command code and ignores the frame's DATA.
  return [](std::uint8_t cmd, const std::string &) -> std::optional<std::string> {
    return testing::default_answer(cmd);
  };
}

// Builds a non-simulated target whose opener opens the given path; the config is copied into the
// lambda, so the opener holds no reference to this frame.
DeviceTarget real_port(const std::string &path) {
  Config config;
  config.device_port = path;
  return DeviceTarget{.mock = false, .open = [config] { return open_port(config); }};
}

// Counts occurrences of needle in text. The search restarts one past each hit, so overlapping
// occurrences each count, e.g. "aa" in "aaa" gives 2.
int count_of(const std::string &text, const std::string &needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Each opener call is counted and fails, so openings == 0 proves a simulated target never calls
// its opener. The three jobs still succeed from simulated answers.
TEST(RunOnDevice, SimulatedFormLogsTheNoticeAndOpensNoPort) {
  std::atomic<int> openings = 0;
  auto target = [&] {
    return DeviceTarget{.mock = true, .open = [&]() -> Result<SerialPort> {
                          ++openings;
                          return std::unexpected(DriverError::device_not_connected("no"));
                        }};
  };
  // Flushing before capturing keeps earlier buffered log lines out of the capture; the flush after
  // it makes sure all three notices are in it.
  tarvelo::log::flush();
  ::testing::internal::CaptureStdout();
  auto probe = run_sync(run_on_device_with(probe_job(), target()));
  auto info = run_sync(run_on_device_with(full_info_job(), target()));
  auto bill = run_sync(run_on_device_with(invoice_job(pain_bill()), target()));
  tarvelo::log::flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(probe);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->company_name, "SOCIÉTÉ DE TEST SARL");
  ASSERT_TRUE(bill);
  EXPECT_EQ(bill->nim, MOCK_NIM);
  EXPECT_EQ(openings, 0);
  // One notice per job is expected: three jobs give three lines.
  EXPECT_EQ(count_of(out, " INFO tarvelo_driver::driver::serial: [mock] Appel MCF simulé "
                          "(MCF_MOCK=true)\n"),
            3);
}

TEST(RunOnDevice, PublicOverloadsTakeTheDeviceFromTheConfiguration) {
  // Only this test reads the configuration, so it is loaded with this setting.
  ::setenv("MCF_MOCK", "true", 1);
  ASSERT_TRUE(get_config().mcf_mock);
  tarvelo::log::flush();
  ::testing::internal::CaptureStdout();
  auto probe = run_sync(run_on_device(probe_job()));
  auto info = run_sync(run_on_device(full_info_job()));
  auto bill = run_sync(run_on_device(invoice_job(pain_bill())));
  tarvelo::log::flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(probe);
  EXPECT_TRUE(info);
  EXPECT_TRUE(bill);
  EXPECT_EQ(count_of(out, "[mock] Appel MCF simulé (MCF_MOCK=true)"), 3);
}

// The opener fails before any frame exists: the error comes back unchanged, nothing is logged and
// the scripted device receives nothing.
TEST(RunOnDevice, FailedOpeningRunsNothingAndLogsNothing) {
  ScriptedMcf mcf;
  DeviceTarget target{.mock = false,
                      .open = []() -> Result<SerialPort> {
                        return std::unexpected(DriverError::device_not_connected(
                            "Impossible d'ouvrir /dev/ttyUSB9 : No such file or directory"));
                      },
                      .send = mcf.fn()};
  tarvelo::log::flush();
  ::testing::internal::CaptureStdout();
  auto result = run_sync(run_on_device_with(invoice_job(pain_bill()), std::move(target)));
  tarvelo::log::flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, std::unexpected(DriverError::device_not_connected(
                        "Impossible d'ouvrir /dev/ttyUSB9 : No such file or directory")));
  EXPECT_TRUE(mcf.sent.empty());
}

TEST(RunOnDevice, AFaultInsideTheJobBecomesInternalAndClosesThePort) {
  PtyMcf mcf(plain_mcf());
  ASSERT_TRUE(mcf.ok());
  int descriptors_in_job = -1;
  // The job records the descriptor count while the port is open, then throws a message with quotes
  // and a newline.
  DeviceJob<void> faulty = [&](SerialPort &, const SendFn &) -> Result<void> {
    descriptors_in_job = mcf.open_slave_descriptors();
    throw std::runtime_error("plus de \"papier\"\n");
  };
  auto result = run_sync(run_on_device_with(std::move(faulty), real_port(mcf.slave_path())));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
  // In the error text the message's quotes and newline appear backslash-escaped inside the quoted
  // message, after a task number.
  EXPECT_THAT(result.error().to_string(),
              MatchesRegex("Erreur interne : task [0-9]+ failed with message "
                           "\"plus de \\\\\"papier\\\\\"\\\\n\""));
  // One descriptor open during the job and none afterwards shows the port is closed even though
  // the job threw.
  EXPECT_EQ(descriptors_in_job, 1);
  EXPECT_EQ(mcf.open_slave_descriptors(), 0);
}

TEST(RunOnDevice, AFaultOnceTheClosingWentOutLeavesTheBillUncertain) {
  // The job ends abnormally: its result is lost, but the watch, held outside it, still
  // tells whether the closing had gone out.
  struct Case {
    std::uint8_t throws_at;
    bool want_uncertain;
  } cases[] = {{CMD_PAYMENT, false}, {CMD_CLOSE_INVOICE, true}};
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    DeviceTarget target{.mock = false,
                        .open = [] { return Result<SerialPort>(SerialPort{}); },
                        .send =
                            [&mcf, scripted = mcf.fn(), c](SerialPort &port, std::uint8_t cmd,
                                                           std::string_view data) {
                              if (cmd == c.throws_at)
                                throw std::runtime_error("panne");
                              return scripted(port, cmd, data);
                            }};
    // The watch is shared with the job and kept here, so it can still be read after the job's
    // result is lost.
    auto closing = std::make_shared<ClosingWatch>();
    auto result = run_sync(run_on_device_with(invoice_job(pain_bill(), closing), target));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(closing->uncertain() != nullptr, c.want_uncertain) << int(c.throws_at);
  }
}

TEST(RunOnDevice, WholeBillOverARealTty) {
  PtyMcf mcf(plain_mcf());
  ASSERT_TRUE(mcf.ok());
  BillInput bill = pain_bill();
  bill.client_type = "PP";
  bill.client_name = "Dupont, Fils";
  auto result =
      run_sync(run_on_device_with(invoice_job(std::move(bill)), real_port(mcf.slave_path())));
  ASSERT_TRUE(result) << result.error().to_string();
  // The QR code and reference are built from the peer's default answers, so they only check that
  // those answers are carried into the result.
  EXPECT_EQ(result->qr_code, "BFSECEF01;NIM1;SEC1;IFU1;20260101120500");
  EXPECT_EQ(result->mcf_reference, "NIM1-8");

  // Sequence numbers start at 0x20 and rise by one per frame. The comma in the client name is sent
  // as ^x2c; so it cannot split the fields.
  const auto requests = mcf.requests();
  struct Want {
    std::uint8_t seq;
    std::uint8_t cmd;
    std::string data;
  } want[] = {
      {0x20, CMD_DEVICE_INFO, ""},
      {0x21, CMD_CLIENT_INFO, "PP,,Dupont^x2c; Fils,,,,"},
      {0x22, CMD_OPEN_INVOICE, "1,Caisse,IFU1,FV,TTC,ISF1,F-1"},
      {0x23, CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2"},
      {0x24, CMD_SUBTOTAL, ""},
      {0x25, CMD_PAYMENT, "V2000.00"},
      {0x26, CMD_CLOSE_INVOICE, "2000.00"},
  };
  // The count of frames the peer received must match exactly: no extra frame, no retry.
  ASSERT_EQ(requests.size(), std::size(want));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].seq, want[i].seq) << i;
    EXPECT_EQ(requests[i].cmd, want[i].cmd) << i;
    EXPECT_EQ(requests[i].data, want[i].data) << i;
  }
  EXPECT_EQ(mcf.open_slave_descriptors(), 0);
}

TEST(RunOnDevice, TimeoutClosesThePortBeforeTheErrorArrives) {
  std::atomic<bool> silent = true;
  PtyMcf mcf([&](std::uint8_t cmd, const std::string &) -> std::optional<std::string> {
    if (silent)
      return std::nullopt;
    return testing::default_answer(cmd);
  });
  ASSERT_TRUE(mcf.ok());
  DeviceTarget target = real_port(mcf.slave_path());
  // Replaces the target's send so that each answer is awaited for only 300ms, keeping the timeout
  // case short.
  target.send = [](SerialPort &port, std::uint8_t cmd, std::string_view data) {
    ExchangeTiming timing;
    timing.response_timeout = 300ms;
    return send_command(port, cmd, data, timing);
  };
  auto &context = lasting_context();
  std::optional<Result<DeviceInfo>> result;
  // Read right after the result arrives: 0 proves the port was closed before the error reached the
  // caller, not later.
  int descriptors_on_arrival = -1;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await run_on_device_with(full_info_job(), target));
        descriptors_on_arrival = mcf.open_slave_descriptors();
      },
      boost::asio::detached);
  context.restart();
  context.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::unexpected(DriverError::timeout()));
  EXPECT_EQ(descriptors_on_arrival, 0);
  // The silent peer saw only the first frame before the timeout ended the job.
  EXPECT_EQ(mcf.requests().size(), 1u);

  // The next job opens the port anew and starts again at the first sequence number.
  silent = false;
  EXPECT_TRUE(run_sync(run_on_device_with(probe_job(), real_port(mcf.slave_path()))));
  const auto requests = mcf.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second job's first frame carries SEQ_FIRST, so the sequence is not carried over from the
  // timed-out job's port.
  EXPECT_EQ(requests[1].seq, SEQ_FIRST);
}

TEST(RunOnDevice, ABillWhoseCallerIsGoneIsStillCertified) {
  PtyMcf mcf(plain_mcf(), 20ms);
  ASSERT_TRUE(mcf.ok());
  bool delivered = false;
  // The caller's context is never run again after the job has started: nobody takes the
  // result. It is left alive, as the service's own is, for the job to post into.
  static auto *abandoned = new boost::asio::io_context;
  // Polled once, the context starts the job and is never run again, so the completion posted into
  // it is never taken.
  boost::asio::co_spawn(
      *abandoned,
      [&]() -> boost::asio::awaitable<void> {
        co_await run_on_device_with(invoice_job(pain_bill()), real_port(mcf.slave_path()));
        delivered = true;
      },
      boost::asio::detached);
  abandoned->poll();
  // Seven requests and a closed port show the whole bill, closing included, reached the device
  // with nobody awaiting it.
  ASSERT_TRUE(mcf.wait_for_requests(7, 5s));
  EXPECT_TRUE(mcf.wait_until_closed(5s));
  EXPECT_FALSE(delivered);
  const auto requests = mcf.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests.back().cmd, CMD_CLOSE_INVOICE);
}

TEST(RunOnDevice, TwoJobsRacingForOnePort) {
  // Slow answers keep the winner on the port while the other tries to open it.
  PtyMcf mcf(plain_mcf(), 30ms);
  ASSERT_TRUE(mcf.ok());
  auto &context = lasting_context();
  std::optional<Result<InvoiceResult>> first, second;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        first.emplace(
            co_await run_on_device_with(invoice_job(pain_bill()), real_port(mcf.slave_path())));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        second.emplace(
            co_await run_on_device_with(invoice_job(pain_bill()), real_port(mcf.slave_path())));
      },
      boost::asio::detached);
  context.restart();
  context.run();
  ASSERT_TRUE(first && second);
  const bool first_won = first->has_value();
  const auto &winner = first_won ? *first : *second;
  const auto &loser = first_won ? *second : *first;
  ASSERT_TRUE(winner.has_value()) << winner.error().to_string();
  ASSERT_FALSE(loser.has_value());
  // The second opener is refused with "Device or resource busy", so the port can be held by only
  // one job at a time; the loser fails as DeviceNotConnected.
  EXPECT_EQ(loser.error().kind(), ErrorKind::DeviceNotConnected);
  EXPECT_EQ(loser.error().text(),
            "Impossible d'ouvrir " + mcf.slave_path() + " : Device or resource busy");

  // One whole bill on the line, nothing of the other in between.
  const auto requests = mcf.requests();
  ASSERT_EQ(requests.size(), 7u);
  // Consecutive sequence numbers from SEQ_FIRST over all seven frames show no frame of the losing
  // job came in between.
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].seq, SEQ_FIRST + i);
  EXPECT_EQ(mcf.open_slave_descriptors(), 0);
}

// The frames the tty peer received, as command code and DATA.
std::vector<Sent> frames_of(const PtyMcf &mcf) {
  // Sequence numbers are dropped, so the comparison is on command and DATA only.
  std::vector<Sent> out;
  for (const auto &request : mcf.requests())
    out.push_back({request.cmd, request.data});
  return out;
}

// The extra entry adds a CMD_ADDITIONAL_INFO frame "L1,x" between the item and the subtotal.
BillInput pain_bill_with_entry() {
  BillInput bill = pain_bill();
  bill.supplementary_info = {{"L1", "x"}};
  return bill;
}

// The eight frames of pain_bill_with_entry() as they reach the device, with empty client info
// because pain_bill() sets no client fields.
const std::vector<Sent> PAIN_FRAMES = {
    {CMD_DEVICE_INFO, ""},
    {CMD_CLIENT_INFO, ""},
    {CMD_OPEN_INVOICE, "1,Caisse,IFU1,FV,TTC,ISF1,F-1"},
    {CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2"},
    {CMD_ADDITIONAL_INFO, "L1,x"},
    {CMD_SUBTOTAL, ""},
    {CMD_PAYMENT, "V2000.00"},
    {CMD_CLOSE_INVOICE, "2000.00"},
};

// The first count frames of the bill, e.g. first_frames(4) ends with the item line.
std::vector<Sent> first_frames(std::size_t count) {
  return {PAIN_FRAMES.begin(), PAIN_FRAMES.begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(RunOnDevice, ARefusedLineEntryOrSubtotalEndsTheBillOverATty) {
  struct Case {
    const char *name;
    std::uint8_t refused_cmd;
    std::string refusal;
    std::string want_text;
    std::vector<Sent> want_frames;
  } cases[] = {
      {"product line", CMD_ADD_ITEM, "E:article inconnu", "Ajout article refusé : article inconnu",
       first_frames(4)},
      {"supplementary entry", CMD_ADDITIONAL_INFO,
       "E:", "Information supplémentaire refusée : ", first_frames(5)},
      {"subtotal", CMD_SUBTOTAL, "E:5", "Sous-total refusé : 5", first_frames(6)},
  };
  for (const auto &c : cases) {
    PtyMcf mcf([&](std::uint8_t cmd, const std::string &) -> std::optional<std::string> {
      // The refused command gets the given refusal; every other command gets its default answer.
      return cmd == c.refused_cmd ? c.refusal : testing::default_answer(cmd);
    });
    ASSERT_TRUE(mcf.ok());
    auto result = run_sync(
        run_on_device_with(invoice_job(pain_bill_with_entry()), real_port(mcf.slave_path())));
    // The text after "E:" becomes the reason in the error. An empty one leaves the text ending in
    // ": ", and nothing after the refused frame is sent.
    EXPECT_EQ(result, std::unexpected(DriverError::mcf_app(c.want_text))) << c.name;
    // The job has closed the port: these are all the frames the device will ever see.
    ASSERT_TRUE(mcf.wait_until_closed(5s)) << c.name;
    EXPECT_EQ(frames_of(mcf), c.want_frames) << c.name;
  }
}

TEST(RunOnDevice, NoCodeOfTheBillAddsAFieldOverATty) {
  using Change = std::function<void(BillInput &)>;
  // Copies the bill's frames with the DATA at one index replaced.
  auto frames_with = [](std::size_t index, std::string data) {
    std::vector<Sent> frames = PAIN_FRAMES;
    frames[index].data = std::move(data);
    return frames;
  };
  const std::string refused = " : caractère de contrôle interdit";
  struct Case {
    const char *name;
    Change change;
    std::optional<std::string> want_refusal; // none: certified with these frames
    std::vector<Sent> want_frames;
  } cases[] = {
      // The escaping of every code is shown without the line; here the escaped bytes go
      // over the real line as they are, and a refused code stops the bill before the first
      // frame reaches it.
      {"psvb comma and ampersand", [](BillInput &b) { b.psvb = "P,1&"; }, std::nullopt,
       frames_with(2, "1,Caisse,IFU1,FV,TTC,ISF1,F-1,P^x2c;1^amp;")},
      {"mode tab", [](BillInput &b) { b.payments[0].mode = "V\t"; }, "payment.mode" + refused, {}},
  };
  // The psvb case adds P^x2c;1^amp; to the open-invoice frame, with its comma and ampersand
  // escaped. A text refused by check_bill_texts is only checked there, and its empty frame list is
  // never compared.
  for (const auto &c : cases) {
    BillInput bill = pain_bill_with_entry();
    c.change(bill);
    // A refused text is refused before the job is made (calls/bill.hpp): it never gets here.
    if (c.want_refusal) {
      EXPECT_EQ(check_bill_texts(bill), std::unexpected(DriverError::validation(*c.want_refusal)))
          << c.name;
      continue;
    }
    // A bill that passes the check must also be certified over the tty with exactly the expected
    // frames.
    ASSERT_TRUE(check_bill_texts(bill)) << c.name;
    PtyMcf mcf(plain_mcf());
    ASSERT_TRUE(mcf.ok());
    auto result =
        run_sync(run_on_device_with(invoice_job(std::move(bill)), real_port(mcf.slave_path())));
    EXPECT_TRUE(result) << c.name;
    ASSERT_TRUE(mcf.wait_until_closed(5s)) << c.name;
    EXPECT_EQ(frames_of(mcf), c.want_frames) << c.name;
  }
}

TEST(RunOnDevice, SimulatedBillsAtOnceEachGetTheirOwnCounters) {
  constexpr std::uint32_t BILLS = 50;
  // The counters are read before the run, because the expected values are the next fifty after
  // them; this holds only if no other simulated bill counts while these run.
  const std::uint32_t before = MOCK_BILL_COUNTER.load();
  const std::uint32_t total_before = MOCK_TOTAL_COUNTER.load();
  auto &context = lasting_context();
  std::vector<std::optional<Result<InvoiceResult>>> results(BILLS);
  for (auto &slot : results)
    boost::asio::co_spawn(
        context,
        [&slot]() -> boost::asio::awaitable<void> {
          slot.emplace(
              co_await run_on_device_with(invoice_job(pain_bill()), DeviceTarget{.mock = true}));
        },
        boost::asio::detached);
  // The simulated-call notices are captured and dropped so fifty of them do not fill the test
  // output.
  tarvelo::log::flush();
  ::testing::internal::CaptureStdout();
  context.restart();
  context.run();
  tarvelo::log::flush();
  ::testing::internal::GetCapturedStdout();

  std::set<std::uint32_t> bill_counters, total_counters;
  for (const auto &slot : results) {
    ASSERT_TRUE(slot && *slot);
    const InvoiceResult &result = **slot;
    // The counters arrive as decimal text and are parsed back to compare them as numbers.
    const std::uint32_t bill = static_cast<std::uint32_t>(std::stoul(result.bill_counter));
    bill_counters.insert(bill);
    total_counters.insert(static_cast<std::uint32_t>(std::stoul(result.total_counter)));
    // Each certification belongs to its own bill counter.
    EXPECT_EQ(result.security_code, fmt::format("MOCKSIG{:06}", bill));
    EXPECT_EQ(result.invoice_number, fmt::format("KRVMOCK001/{}", bill));
    EXPECT_EQ(result.mcf_reference, std::string(MOCK_NIM) + "-" + result.total_counter);
  }
  // Fifty distinct values, the ones that the fifty openings counted up to.
  std::set<std::uint32_t> want_bills, want_totals;
  for (std::uint32_t i = 1; i <= BILLS; ++i) {
    want_bills.insert(before + i);
    want_totals.insert(total_before + i);
  }
  // As sets, a counter given to two bills would leave fewer than fifty values and fail the
  // equality.
  EXPECT_EQ(bill_counters, want_bills);
  EXPECT_EQ(total_counters, want_totals);
}

} // namespace
} // namespace tarvelo::mcf
