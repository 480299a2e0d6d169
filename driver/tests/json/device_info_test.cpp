// The JSON form of the device information record.

#include "json/device_info.hpp"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

// The keys come out sorted by their bytes, not in member order. For example, address_line1 comes
// first and last_error precedes last_sync_date, while mid is the first member. A default
// DeviceInfo writes every member as an empty text.
TEST(DeviceInfoJson, WritesAllMembersInByteOrder) {
  EXPECT_EQ(json::to_string(serialize_device_info(DeviceInfo{})),
            R"({"address_line1":"","address_line2":"","company_name":"","counter":"",)"
            R"("datetime":"","email":"","ifu":"","last_error":"","last_sync_date":"","mid":"",)"
            R"("pending_count":"","phone":"","psvb_a":"","psvb_b":"","psvb_c":"","psvb_d":"",)"
            R"("sell_bill_counter":"","sent_count":"","settlement_bill_counter":"","tax_a":"",)"
            R"("tax_b":"","tax_c":"","tax_d":"","tax_e":"","tax_f":"","tax_g":"","tax_h":"",)"
            R"("tax_i":"","tax_j":"","tax_k":"","tax_l":"","tax_m":"","tax_n":"","tax_o":"",)"
            R"("tax_p":""})");
}

// Each member holds its own name, given in declaration order, so every key must map to a text
// equal to that key. The count of 35 catches a member that is dropped or written twice.
TEST(DeviceInfoJson, EachMemberKeepsItsOwnKey) {
  // Every member gets a distinct text so that a key bound to the wrong member shows.
  DeviceInfo info{"mid",
                  "ifu",
                  "datetime",
                  "counter",
                  "sell_bill_counter",
                  "settlement_bill_counter",
                  "tax_a",
                  "tax_b",
                  "tax_c",
                  "tax_d",
                  "tax_e",
                  "tax_f",
                  "tax_g",
                  "tax_h",
                  "tax_i",
                  "tax_j",
                  "tax_k",
                  "tax_l",
                  "tax_m",
                  "tax_n",
                  "tax_o",
                  "tax_p",
                  "psvb_a",
                  "psvb_b",
                  "psvb_c",
                  "psvb_d",
                  "sent_count",
                  "pending_count",
                  "last_sync_date",
                  "last_error",
                  "company_name",
                  "address_line1",
                  "address_line2",
                  "phone",
                  "email"};
  const auto value = serialize_device_info(info);
  // std::get throws if the written value is not an object, and the test then fails.
  const auto &object = std::get<json::Value::Object>(value.variant());
  ASSERT_EQ(object.size(), 35u);
  for (const auto &[key, member] : object)
    EXPECT_EQ(std::get<std::string>(member.variant()), key);
}

TEST(DeviceInfoJson, EscapesHeaderLines) {
  DeviceInfo info;
  info.company_name = "SOCIÉTÉ \"DE\" TEST\tSARL\\";
  // The explicit length of 3 keeps all three bytes.
  info.phone = std::string("\x01\x7f/", 3);
  const std::string text = json::to_string(serialize_device_info(std::move(info)));
  EXPECT_NE(text.find(R"("company_name":"SOCIÉTÉ \"DE\" TEST\tSARL\\")"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"phone\":\"\\u0001\x7f/\""), std::string::npos) << text;
}

} // namespace
} // namespace tarvelo
