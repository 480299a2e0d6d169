/*
 * Checks the cloud handler's text helpers. truncate_for_log must never cut a UTF-8 character in
 * half. The two BILL_RESULT builders must write their keys in a fixed order and escape JSON text.
 */
#include "ws_client/handler.hpp"

#include <gtest/gtest.h>

namespace tarvelo::cloud {
namespace {

TEST(TruncateForLog, CutsBackToACharacterBoundary) {
  struct Case {
    const char *name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // 200 ASCII bytes, so the limit falls exactly at the end.
  const std::string ascii200(200, 'a');
  // With 198 'a' and a four-byte emoji, the limit of 200 lands inside the emoji at bytes 198 to
  // 201, so the cut goes back to 198.
  const Case cases[] = {
      {"short text whole", "{\"type\":\"PING\"}", 200, "{\"type\":\"PING\"}"},
      {"exactly the limit", ascii200, 200, ascii200},
      {"longer ascii", ascii200 + "bcd", 200, ascii200},
      // é is two bytes: bytes 200 and 201 of the text are one character.
      {"two-byte character across the limit", std::string(199, 'a') + "é" + "zz", 200,
       std::string(199, 'a')},
      {"two-byte character ending at the limit", std::string(198, 'a') + "é" + "zz", 200,
       std::string(198, 'a') + "é"},
      {"four-byte character across the limit", std::string(198, 'a') + "😀", 200,
       std::string(198, 'a')},
      {"empty", "", 200, ""},
      {"zero limit", "abc", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_for_log(c.text, c.limit), c.want);
  }
}

TEST(BillReplies, FixedOrderAndEscapedTexts) {
  EXPECT_EQ(build_bill_error_reply("inv-\"42\"\\", "Timeout : pas de réponse\n"),
            R"({"type":"BILL_RESULT","invoiceId":"inv-\"42\"\\","status":"error",)"
            R"("error":"Timeout : pas de réponse\n"})");
  EXPECT_EQ(build_bill_error_reply("", std::string("\x01\x7f", 2)),
            "{\"type\":\"BILL_RESULT\",\"invoiceId\":\"\",\"status\":\"error\","
            "\"error\":\"\\u0001\x7f\"}");

  // The fields are positional; the expected reply shows which key each one fills. The slashes in
  // a/b and ref/1 stay unescaped.
  mcf::InvoiceResult result{"qr", "sec", "nim", "ifu", "num", "dt", "1", "2", "FV", "ref/1"};
  EXPECT_EQ(build_bill_result_reply("a/b", result),
            R"({"type":"BILL_RESULT","invoiceId":"a/b","status":"success","data":{)"
            R"("qr_code":"qr","security_code":"sec","nim":"nim","ifu":"ifu",)"
            R"("invoice_number":"num","datetime":"dt","bill_counter":"1","total_counter":"2",)"
            R"("bill_type":"FV","mcf_reference":"ref/1"}})");
}

} // namespace
} // namespace tarvelo::cloud
