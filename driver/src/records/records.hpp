#pragma once
// Records shared across the service: the bill request and the device information. Plain
// types; their JSON forms live with the JSON code (json/bill_input.hpp, json/device_info.hpp).

#include <optional>
#include <string>
#include <vector>

namespace tarvelo {

struct ProductInput {
  std::string label;
  std::optional<std::string> internal_code;
  std::string tax;
  double price = 0;
  std::optional<double> quantity;
  std::optional<std::string> itype;
  std::optional<std::string> specific_tax_rate;
  std::optional<double> specific_tax_total;
  std::optional<std::string> specific_tax_desc;
  std::optional<double> original_price;
  std::optional<std::string> price_change_explanation;
  bool operator==(const ProductInput &) const = default;
};

struct PaymentInput {
  std::string mode;
  double amount = 0;
  bool operator==(const PaymentInput &) const = default;
};

struct AdditionalInfoEntryInput {
  std::string lid;
  std::optional<std::string> content;
  bool operator==(const AdditionalInfoEntryInput &) const = default;
};

struct BillInput {
  std::optional<std::string> operator_id;
  std::optional<std::string> operator_name;
  std::optional<std::string> client_type;
  std::optional<std::string> client_ifu;
  std::optional<std::string> client_name;
  std::optional<std::string> client_address;
  std::optional<std::string> client_phone;
  std::optional<std::string> client_email;
  std::optional<std::string> client_rccm;
  std::string isf;
  std::string invoice_number;
  std::optional<std::string> price_mode;
  std::optional<std::string> vt;
  std::optional<std::string> rt;
  std::optional<std::string> rn;
  std::optional<std::string> receipt_nature;
  std::optional<std::string> psvb;
  std::vector<ProductInput> products;
  std::vector<PaymentInput> payments;
  std::vector<AdditionalInfoEntryInput> supplementary_info;
  bool operator==(const BillInput &) const = default;
};

struct DeviceInfo {
  std::string mid, ifu, datetime, counter, sell_bill_counter, settlement_bill_counter;
  std::string tax_a, tax_b, tax_c, tax_d, tax_e, tax_f, tax_g, tax_h;
  std::string tax_i, tax_j, tax_k, tax_l, tax_m, tax_n, tax_o, tax_p;
  std::string psvb_a, psvb_b, psvb_c, psvb_d;
  std::string sent_count, pending_count, last_sync_date, last_error;
  std::string company_name, address_line1, address_line2, phone, email;
  bool operator==(const DeviceInfo &) const = default;
};

} // namespace tarvelo
