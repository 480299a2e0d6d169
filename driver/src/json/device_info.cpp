// The JSON form of the device information record.

#include "json/device_info.hpp"

namespace tarvelo {

json::Value serialize_device_info(DeviceInfo info) {
  // Added in record order; the object writes its keys sorted byte-wise.
  json::Value::Object object;
  auto add = [&](const char *key, std::string &text) { object.emplace(key, std::move(text)); };
  add("mid", info.mid);
  add("ifu", info.ifu);
  add("datetime", info.datetime);
  add("counter", info.counter);
  add("sell_bill_counter", info.sell_bill_counter);
  add("settlement_bill_counter", info.settlement_bill_counter);
  add("tax_a", info.tax_a);
  add("tax_b", info.tax_b);
  add("tax_c", info.tax_c);
  add("tax_d", info.tax_d);
  add("tax_e", info.tax_e);
  add("tax_f", info.tax_f);
  add("tax_g", info.tax_g);
  add("tax_h", info.tax_h);
  add("tax_i", info.tax_i);
  add("tax_j", info.tax_j);
  add("tax_k", info.tax_k);
  add("tax_l", info.tax_l);
  add("tax_m", info.tax_m);
  add("tax_n", info.tax_n);
  add("tax_o", info.tax_o);
  add("tax_p", info.tax_p);
  add("psvb_a", info.psvb_a);
  add("psvb_b", info.psvb_b);
  add("psvb_c", info.psvb_c);
  add("psvb_d", info.psvb_d);
  add("sent_count", info.sent_count);
  add("pending_count", info.pending_count);
  add("last_sync_date", info.last_sync_date);
  add("last_error", info.last_error);
  add("company_name", info.company_name);
  add("address_line1", info.address_line1);
  add("address_line2", info.address_line2);
  add("phone", info.phone);
  add("email", info.email);
  return object;
}

} // namespace tarvelo
