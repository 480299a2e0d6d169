#pragma once
// Records shared across the service: the bill request and the device information.

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// A failure to read a bill from JSON text. `message` ends with " at line L column C";
// `path` is the place of the failing value ("products[1].price", "[9]", or empty for the
// bill object itself); `syntax` tells malformed JSON from JSON of the wrong shape.
struct BillReadError {
  std::string message;
  std::string path;
  bool syntax = false;
};

// Reads one JSON value from the start of `text` as a bill; bytes after it are not examined.
std::expected<BillInput, BillReadError> read_bill_input(std::string_view text);

// Reads a bill from a value parsed before (the payload of a cloud message); the failure is
// the bare error text, without position or path.
std::expected<BillInput, std::string> read_bill_input_buffered(json::ParsedValue value);

// The lists of a bill, read from a text reader standing before the list's value.
json::Read<std::vector<ProductInput>> read_product_input(json::TextReader &reader);
json::Read<std::vector<PaymentInput>> read_payment_input(json::TextReader &reader);
json::Read<std::vector<AdditionalInfoEntryInput>>
read_additional_info_entry(json::TextReader &reader);

// The same lists, read from their parsed value.
std::expected<std::vector<ProductInput>, std::string>
read_product_input_buffered(json::ParsedValue value);
std::expected<std::vector<PaymentInput>, std::string>
read_payment_input_buffered(json::ParsedValue value);
std::expected<std::vector<AdditionalInfoEntryInput>, std::string>
read_additional_info_entry_buffered(json::ParsedValue value);

// The field number (declared order, from 0) of a JSON key, matched byte for byte.
std::optional<std::size_t> identify_bill_input_field(std::string_view key);
std::optional<std::size_t> identify_product_input_field(std::string_view key);

// The JSON object of the record (35 strings, keys sorted byte-wise).
json::Value serialize_device_info(DeviceInfo info);

} // namespace tarvelo
