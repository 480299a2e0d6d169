/*
 * Checks the JSON writer's string escaping through write_string, and that to_string sorts the keys
 * of a plain object by byte while a Value::Ordered object keeps its insertion order.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace tarvelo::json {
namespace {

TEST(JsonWriter, EscapesStringsOneWay) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The expected outputs show that only bytes below 0x20 are escaped, besides quote and backslash;
  // DEL, slash and multi-byte characters pass through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"SOCIÉTÉ — ✓", "\"SOCIÉTÉ — ✓\""},
  };
  for (const auto &c : cases) {
    std::string out;
    write_string(out, c.input);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, SortsObjectKeysBytewiseAndKeepsOrderedObjects) {
  Value::Object obj;
  obj["sent_count"] = "1";
  obj["settlement_bill_counter"] = "2";
  obj["sell_bill_counter"] = "3";
  obj["\xc3\xa9"] = nullptr; // above every ASCII key
  obj["Z"] = true;
  // Keys compare as raw bytes: "Z" (0x5A) precedes every lowercase key, "sell" precedes "sent" at
  // the third byte, and "sent" precedes "settlement" at the third byte too.
  EXPECT_EQ(to_string(obj), "{\"Z\":true,\"sell_bill_counter\":\"3\",\"sent_count\":\"1\","
                            "\"settlement_bill_counter\":\"2\",\"\xc3\xa9\":null}");
  Value ordered = Value::Ordered{{"type", "BILL_RESULT"}, {"data", Value::Array{false, {}}}};
  EXPECT_EQ(to_string(ordered), R"({"type":"BILL_RESULT","data":[false,null]})");
}

} // namespace
} // namespace tarvelo::json
