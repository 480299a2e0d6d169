/*
 * Checks the splitting of device answers into fields and the two info queries, each run against a
 * ScriptedMcf that answers scripted commands and records what was sent. query_info reads one
 * device-information answer into McfInfo. query_full_info sends that request, a status request and
 * five taxpayer-line requests in a fixed order, and stops at the first failed exchange.
 */
#include "driver/commands/info.hpp"

#include "scripted_mcf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelo::mcf {
namespace {

using testing::ScriptedMcf;
using testing::Sent;

// Builds count comma-separated fields named by index: 3 gives "f0,f1,f2", and 0 gives the empty
// text.
std::string numbered_fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += (i ? ",f" : "f") + std::to_string(i);
  return out;
}

// N commas give N+1 fields, with empty fields and blanks kept, so even the empty answer is one
// empty field.
TEST(SplitFields, EveryCommaSeparatesTwoFields) {
  struct Case {
    std::string data;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}},        {"a", {"a"}},    {"a,b", {"a", "b"}},         {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}}, {",", {"", ""}}, {" a , b ", {" a ", " b "}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(split_fields(c.data), c.want) << c.data;
}

TEST(QueryInfo, FillsMembersFromTheirFields) {
  ScriptedMcf mcf;
  // There are 35 fields here. McfInfo takes fields 0 to 5 and 11 to 30, so f6 to f10 and f31
  // onward appear nowhere in the record.
  mcf.script(CMD_DEVICE_INFO, numbered_fields(35));
  SerialPort port;
  auto info = query_info(port, mcf.fn());
  ASSERT_TRUE(info);
  McfInfo want{"f0",  "f1",  "f2",  "f3",  "f4",  "f5",  "f11", "f12", "f13",
               "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22",
               "f23", "f24", "f25", "f26", "f27", "f28", "f29", "f30"};
  EXPECT_EQ(*info, want);
  // The query sends a single device-information command with empty DATA.
  EXPECT_EQ(mcf.sent, (std::vector<Sent>{{CMD_DEVICE_INFO, ""}}));
}

// A short answer leaves the missing members empty without failing: eleven fields fill only the
// first six members, since fields 6 to 10 are skipped. Blanks are kept, and "E:" is read as a
// plain field, not a refusal.
TEST(QueryInfo, ShortOrOddAnswersAreNoError) {
  struct Case {
    std::string answer;
    McfInfo want;
  } cases[] = {
      {"", {}},
      {numbered_fields(11), {"f0", "f1", "f2", "f3", "f4", "f5"}},
      {"A, B", {"A", " B"}},
      {"E:refus,x", {"E:refus", "x"}},
  };
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    mcf.script(CMD_DEVICE_INFO, c.answer);
    SerialPort port;
    auto info = query_info(port, mcf.fn());
    ASSERT_TRUE(info) << c.answer;
    EXPECT_EQ(*info, c.want) << c.answer;
  }
}

TEST(QueryInfo, PassesTheExchangeErrorOn) {
  ScriptedMcf mcf;
  // The failing exchange's error comes back unchanged.
  mcf.script(CMD_DEVICE_INFO, std::unexpected(DriverError::nak()));
  SerialPort port;
  EXPECT_EQ(query_info(port, mcf.fn()), std::unexpected(DriverError::nak()));
}

TEST(QueryFullInfo, SendsSevenCommandsAndFillsTheRecord) {
  ScriptedMcf mcf;
  // 31 fields are exactly enough to fill every McfInfo member.
  mcf.script(CMD_DEVICE_INFO, numbered_fields(31));
  // The status takes its first four fields and drops the fifth.
  mcf.script(CMD_SYNC_STATUS, "12,3,20260101,none,ignored");
  // Taxpayer lines are trimmed at both ends, as the CR LF and the bytes around "Zone 4" show, but
  // are never split at commas, as "A, B" shows.
  mcf.script(CMD_TAXPAYER_LINE, "  ACME\r\n");
  mcf.script(CMD_TAXPAYER_LINE, "A, B");
  mcf.script(CMD_TAXPAYER_LINE, "\xC2\xA0Zone 4\xE3\x80\x80");
  mcf.script(CMD_TAXPAYER_LINE, "+1 2");
  mcf.script(CMD_TAXPAYER_LINE, "a@example.com");
  SerialPort port;
  auto info = query_full_info(port, mcf.fn());
  ASSERT_TRUE(info);
  // The five taxpayer lines are requested as I0 to I4, in that order.
  EXPECT_EQ(mcf.sent, (std::vector<Sent>{{CMD_DEVICE_INFO, ""},
                                         {CMD_SYNC_STATUS, ""},
                                         {CMD_TAXPAYER_LINE, "I0"},
                                         {CMD_TAXPAYER_LINE, "I1"},
                                         {CMD_TAXPAYER_LINE, "I2"},
                                         {CMD_TAXPAYER_LINE, "I3"},
                                         {CMD_TAXPAYER_LINE, "I4"}}));
  const DeviceInfo want{
      .mcf =
          {
              .mid = "f0",
              .ifu = "f1",
              .datetime = "f2",
              .counter = "f3",
              .sell_bill_counter = "f4",
              .settlement_bill_counter = "f5",
              .tax_a = "f11",
              .tax_b = "f12",
              .tax_c = "f13",
              .tax_d = "f14",
              .tax_e = "f15",
              .tax_f = "f16",
              .tax_g = "f17",
              .tax_h = "f18",
              .tax_i = "f19",
              .tax_j = "f20",
              .tax_k = "f21",
              .tax_l = "f22",
              .tax_m = "f23",
              .tax_n = "f24",
              .tax_o = "f25",
              .tax_p = "f26",
              .psvb_a = "f27",
              .psvb_b = "f28",
              .psvb_c = "f29",
              .psvb_d = "f30",
          },
      .sent_count = "12",
      .pending_count = "3",
      .last_sync_date = "20260101",
      .last_error = "none",
      .company_name = "ACME",
      .address_line1 = "A, B",
      .address_line2 = "Zone 4",
      .phone = "+1 2",
      .email = "a@example.com",
  };
  EXPECT_EQ(*info, want);
}

// Only the status is scripted. Members beyond the fields it gives stay empty, and an empty answer
// leaves all four empty without an error.
TEST(QueryFullInfo, ShortStatusAnswersLeaveMembersEmpty) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {"1,2,3", {"1", "2", "3", ""}},
      {"", {"", "", "", ""}},
  };
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    mcf.script(CMD_SYNC_STATUS, c.answer);
    SerialPort port;
    auto info = query_full_info(port, mcf.fn());
    ASSERT_TRUE(info);
    EXPECT_EQ((std::vector<std::string>{info->sent_count, info->pending_count, info->last_sync_date,
                                        info->last_error}),
              c.want);
  }
}

// script_n answers "ok" answered_before times before the timeout. So "line I3" sends device info,
// status, I0, I1 and I2, then the failing I3: six commands, and none after.
TEST(QueryFullInfo, FirstErrorEndsTheSequence) {
  struct Case {
    const char *name;
    std::uint8_t failing_cmd;
    int answered_before; // answers of that code before the failure
    std::size_t want_sent;
  } cases[] = {
      {"device info", CMD_DEVICE_INFO, 0, 1},
      {"status", CMD_SYNC_STATUS, 0, 2},
      {"line I0", CMD_TAXPAYER_LINE, 0, 3},
      {"line I3", CMD_TAXPAYER_LINE, 3, 6},
  };
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    mcf.script_n(c.failing_cmd, c.answered_before, std::string("ok"));
    mcf.script(c.failing_cmd, std::unexpected(DriverError::timeout()));
    SerialPort port;
    EXPECT_EQ(query_full_info(port, mcf.fn()), std::unexpected(DriverError::timeout())) << c.name;
    EXPECT_EQ(mcf.sent.size(), c.want_sent) << c.name;
  }
}

} // namespace
} // namespace tarvelo::mcf
