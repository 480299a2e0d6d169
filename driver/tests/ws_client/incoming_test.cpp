// Reading the text messages of the cloud platform.

#include "ws_client/incoming.hpp"

#include "repeated.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvelo::cloud {
namespace {

// A payload with empty products and payments; it later equals a BillInput where only isf and
// invoice_number are set.
const std::string BILL = R"({"isf":"I","invoice_number":"F1","products":[],"payments":[]})";

// Indexed by message.index(), so NAMES must follow the order of IncomingMsg's alternatives.
std::string kind_name(const IncomingMsg &message) {
  constexpr const char *NAMES[] = {"Certify", "Check", "Info", "Ports", "Pong"};
  return NAMES[message.index()];
}

TEST(IncomingMsg, ReadsEveryKind) {
  struct Case {
    std::string text;
    std::string kind;
  };
  const Case cases[] = {
      {R"({"type":"CHECK"})", "Check"},
      {R"({"type":"INFO"})", "Info"},
      {R"({"type":"PORTS"})", "Ports"},
      {R"({"type":"PONG"})", "Pong"},
      {R"({"type":"CHECK","extra":1,"extra":{"deep":[null]},"invoiceId":5})", "Check"},
      {R"({"Type":"BILL","type":"INFO"})", "Info"},
      {R"({"type":"\u0043HECK"})", "Check"},
      {" {\"type\" : \"PONG\"} \r\n\t ", "Pong"},
      {R"(["CHECK"])", "Check"},
      {R"(["PORTS"])", "Ports"},
  };
  for (const auto &c : cases) {
    auto message = parse_incoming_msg(c.text);
    ASSERT_TRUE(message) << c.text << ": " << message.error();
    EXPECT_EQ(kind_name(*message), c.kind) << c.text;
  }
}

// The tag may come before or after the payload. A repeated unknown "x" is harmless. The array form
// takes the id and then the payload, by position.
TEST(IncomingMsg, ReadsABillWhereverItsTagStands) {
  const std::string texts[] = {
      R"({"type":"BILL","invoiceId":"inv-42","payload":)" + BILL + "}",
      R"({"invoiceId":"inv-42","payload":)" + BILL + R"(,"type":"BILL"})",
      R"({"payload":)" + BILL + R"(,"x":1,"x":2,"type":"BILL","invoiceId":"inv-42"})",
      R"(["BILL","inv-42",)" + BILL + "]",
  };
  for (const auto &text : texts) {
    auto message = parse_incoming_msg(text);
    ASSERT_TRUE(message) << text << ": " << message.error();
    auto *certify = std::get_if<CertifyMsg>(&*message);
    ASSERT_NE(certify, nullptr) << text;
    EXPECT_EQ(certify->invoice_id, "inv-42");
    EXPECT_EQ(certify->payload, (BillInput{.isf = "I", .invoice_number = "F1"}));
  }
  // An empty invoiceId is accepted as it is.
  auto empty_id = parse_incoming_msg(R"({"type":"BILL","invoiceId":"","payload":)" + BILL + "}");
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(std::get<CertifyMsg>(*empty_id).invoice_id, "");
}

using tarvelo::testing::repeated;

// Error texts must match exactly, column included. The column is the last character read: in
// {"type":"PING"} the closing quote after PING is column 14.
TEST(IncomingMsg, FailsWithTheTextOfEachFault) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The tail after the unknown tag, listing every accepted tag.
  const std::string UNKNOWN = "`, expected one of `BILL`, `CHECK`, `INFO`, `PORTS`, `PONG`";
  const Case cases[] = {
      // Faults found while the text is read carry a place.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"("hello")",
       "invalid type: string \"hello\", expected internally tagged enum IncomingMsg at line 1 "
       "column 7"},
      {"5", "invalid type: integer `5`, expected internally tagged enum IncomingMsg at line 1 "
            "column 1"},
      {"null",
       "invalid type: null, expected internally tagged enum IncomingMsg at line 1 column 4"},
      {R"({"type":"PING"})", "unknown variant `PING" + UNKNOWN + " at line 1 column 14"},
      {R"({"type":"check"})", "unknown variant `check" + UNKNOWN + " at line 1 column 15"},
      {R"({"type":"CERTIFY"})", "unknown variant `CERTIFY" + UNKNOWN + " at line 1 column 17"},
      {R"({"invoiceId":"x"})", "missing field `type` at line 1 column 17"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"CHECK","type":"INFO"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"CHECK"} x)", "trailing characters at line 1 column 18"},
      {R"({"type":"CHECK")", "EOF while parsing an object at line 1 column 15"},
      {R"({"type":"CHECK","x":1e999})", "number out of range at line 1 column 25"},
      {R"({"type":"BILL","invoiceId":"a","payload":{"isf":tru}})",
       "expected ident at line 1 column 52"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["PING"])", "unknown variant `PING" + UNKNOWN + " at line 1 column 7"},
      {R"(["CHECK",])", "trailing comma at line 1 column 10"},
      // Nesting: the message is the first of 127 allowed levels.
      {R"({"type":"CHECK","x":)" + repeated("[", 127) + repeated("]", 127) + "}",
       "recursion limit exceeded at line 1 column 147"},
      {repeated(R"({"a":)", 200), "recursion limit exceeded at line 1 column 636"},
      // Faults found in the members once the kind is known carry none.
      {R"({"type":"BILL"})", "missing field `invoiceId`"},
      {R"({"type":"BILL","invoiceId":"a"})", "missing field `payload`"},
      {R"({"type":"BILL","invoiceId":7,"payload":{}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"BILL","invoiceId":"a","payload":{}})", "missing field `isf`"},
      {R"({"type":"BILL","invoiceId":"a","payload":[]})",
       "invalid length 0, expected struct BillInput with 20 elements"},
      {R"({"type":"BILL","invoiceId":"a","invoiceId":"b","payload":{}})",
       "duplicate field `invoiceId`"},
      {R"({"type":"BILL","payload":{},"invoiceId":"a","payload":{}})", "missing field `isf`"},
      {R"({"type":"BILL","invoiceId":"a","payload":)" + BILL + R"(,"payload":{}})",
       "duplicate field `payload`"},
      {R"({"type":"BILL","invoiceId":"a","payload":{"isf":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"BILL"} x)", "missing field `invoiceId`"},
      {R"(["CHECK",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["BILL","inv"])",
       "invalid length 1, expected struct variant IncomingMsg::Certify with 2 elements"},
      {R"(["BILL"])",
       "invalid length 0, expected struct variant IncomingMsg::Certify with 2 elements"},
      {R"(["BILL",5,{}])", "invalid type: integer `5`, expected a string"},
      {R"(["BILL","a",)" + BILL + ",3]", "invalid length 3, expected 2 elements in sequence"},
  };
  // The message is the first nesting level, so the 127 brackets make 128 levels. The error falls
  // on the 127th bracket at column 20 + 127 = 147. With 200 {"a": units of 5 characters, the 128th
  // brace is at 127 × 5 + 1 = 636. The faults below, in members, carry no place. A BILL with
  // trailing text reports the missing invoiceId rather than the trailing characters. A first
  // payload of {} fails on isf before any duplicate payload is seen.
  for (const auto &c : cases) {
    auto message = parse_incoming_msg(c.text);
    // A failing parse must give no message, and its text is compared next.
    ASSERT_FALSE(message) << c.text;
    EXPECT_EQ(message.error(), c.want) << c.text;
  }
}

// 2 MiB of '[' fails on the first bracket, since a tag cannot be a sequence.
TEST(IncomingMsg, RefusesHugeNestingWithoutRecursion) {
  constexpr std::size_t TWO_MIB = 2 * 1024 * 1024;
  auto brackets = parse_incoming_msg(std::string(TWO_MIB, '['));
  ASSERT_FALSE(brackets);
  EXPECT_EQ(brackets.error(), "invalid type: sequence, expected variant identifier at line 1 "
                              "column 1");
  // Inside a member the depth limit applies again. The 19-character prefix plus 127 brackets puts
  // the failure at column 146.
  auto in_member = parse_incoming_msg(R"({"type":"PONG","x":)" + std::string(TWO_MIB, '['));
  ASSERT_FALSE(in_member);
  EXPECT_EQ(in_member.error(), "recursion limit exceeded at line 1 column 146");
}

} // namespace
} // namespace tarvelo::cloud
