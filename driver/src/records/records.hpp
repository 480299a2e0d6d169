/*
 * Declares plain aggregates whose static `members` tuple gives each field its JSON key, its
 * presence and how its text may reach the device. Presence comes from the type: a std::optional
 * field is Optional and any other is Required, except a list given Defaulted explicitly.
 * for_each_member checks at compile time that the tuple has as many entries as the aggregate has
 * fields, so a field added without a member entry fails to build. The text kind decides what the
 * text check allows: a Code takes no control character at all, a FreeText keeps its line breaks,
 * and None is not checked.
 */
#pragma once
// Records shared across the service: the bill request and the device information. Plain
// types, each with the list of its members; their JSON forms live with the JSON code
// (json/bill_input.hpp, json/device_info.hpp), the text check with the invoice sequence.

#include "records/members.hpp"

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

  using R = ProductInput;
  static constexpr std::string_view phrase = "struct ProductInput";
  // Only label, tax and price are Required here. tax, itype and specific_tax_rate are Codes, while
  // the label and the descriptions are FreeText. The numbers carry TextKind::None.
  static constexpr auto members = std::tuple{
      member("label", &R::label, TextKind::FreeText),
      member("internal_code", &R::internal_code, TextKind::FreeText),
      member("tax", &R::tax, TextKind::Code),
      member("price", &R::price),
      member("quantity", &R::quantity),
      member("itype", &R::itype, TextKind::Code),
      member("specific_tax_rate", &R::specific_tax_rate, TextKind::Code),
      member("specific_tax_total", &R::specific_tax_total),
      member("specific_tax_desc", &R::specific_tax_desc, TextKind::FreeText),
      member("original_price", &R::original_price),
      member("price_change_explanation", &R::price_change_explanation, TextKind::FreeText),
  };
};

struct PaymentInput {
  std::string mode;
  double amount = 0;
  bool operator==(const PaymentInput &) const = default;

  using R = PaymentInput;
  static constexpr std::string_view phrase = "struct PaymentInput";
  // Both members are Required, since neither type is optional; mode is a Code, amount a number.
  static constexpr auto members = std::tuple{
      member("mode", &R::mode, TextKind::Code),
      member("amount", &R::amount),
  };
};

struct AdditionalInfoEntryInput {
  std::string lid;
  std::optional<std::string> content;
  bool operator==(const AdditionalInfoEntryInput &) const = default;

  using R = AdditionalInfoEntryInput;
  static constexpr std::string_view phrase = "struct AdditionalInfoEntryInput";
  // lid is Required and a Code; content is Optional and FreeText, so an entry may carry a key
  // alone.
  static constexpr auto members = std::tuple{
      member("lid", &R::lid, TextKind::Code),
      member("content", &R::content, TextKind::FreeText),
  };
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

  // The order fixes the positional form and the order in which missing members are named.
  using R = BillInput;
  static constexpr std::string_view phrase = "struct BillInput";
  // Of the scalars only isf and invoice_number are Required. products and payments must be present
  // even if empty, while a missing supplementary_info reads as the empty list. The element names
  // prefix the text check's paths, so a bad product tax is named "product.tax". rn is FreeText
  // although its neighbours vt and rt are Codes.
  static constexpr auto members = std::tuple{
      member("operator_id", &R::operator_id, TextKind::FreeText),
      member("operator_name", &R::operator_name, TextKind::FreeText),
      member("client_type", &R::client_type, TextKind::FreeText),
      member("client_ifu", &R::client_ifu, TextKind::FreeText),
      member("client_name", &R::client_name, TextKind::FreeText),
      member("client_address", &R::client_address, TextKind::FreeText),
      member("client_phone", &R::client_phone, TextKind::FreeText),
      member("client_email", &R::client_email, TextKind::FreeText),
      member("client_rccm", &R::client_rccm, TextKind::FreeText),
      member("isf", &R::isf, TextKind::FreeText),
      member("invoice_number", &R::invoice_number, TextKind::FreeText),
      member("price_mode", &R::price_mode, TextKind::Code),
      member("vt", &R::vt, TextKind::Code),
      member("rt", &R::rt, TextKind::Code),
      member("rn", &R::rn, TextKind::FreeText),
      member("receipt_nature", &R::receipt_nature, TextKind::Code),
      member("psvb", &R::psvb, TextKind::Code),
      list("products", &R::products, "product"),
      list("payments", &R::payments, "payment"),
      list("supplementary_info", &R::supplementary_info, "supplementary_info", Presence::Defaulted),
  };
};

// What the device information answer tells: the identity, the counters, the rates of the
// tax groups A to P (`tax_a` to `tax_p`, in percent) and four further values, as sent.
struct McfInfo {
  std::string mid, ifu, datetime, counter, sell_bill_counter, settlement_bill_counter;
  std::string tax_a, tax_b, tax_c, tax_d, tax_e, tax_f, tax_g, tax_h;
  std::string tax_i, tax_j, tax_k, tax_l, tax_m, tax_n, tax_o, tax_p;
  std::string psvb_a, psvb_b, psvb_c, psvb_d;
  bool operator==(const McfInfo &) const = default;

  // In the order of the answer's fields.
  using R = McfInfo;
  // No member gives a TextKind, so all are None: these texts come from the device itself and are
  // not checked. All 26 are Required, being plain strings.
  static constexpr auto members = std::tuple{
      member("mid", &R::mid),
      member("ifu", &R::ifu),
      member("datetime", &R::datetime),
      member("counter", &R::counter),
      member("sell_bill_counter", &R::sell_bill_counter),
      member("settlement_bill_counter", &R::settlement_bill_counter),
      member("tax_a", &R::tax_a),
      member("tax_b", &R::tax_b),
      member("tax_c", &R::tax_c),
      member("tax_d", &R::tax_d),
      member("tax_e", &R::tax_e),
      member("tax_f", &R::tax_f),
      member("tax_g", &R::tax_g),
      member("tax_h", &R::tax_h),
      member("tax_i", &R::tax_i),
      member("tax_j", &R::tax_j),
      member("tax_k", &R::tax_k),
      member("tax_l", &R::tax_l),
      member("tax_m", &R::tax_m),
      member("tax_n", &R::tax_n),
      member("tax_o", &R::tax_o),
      member("tax_p", &R::tax_p),
      member("psvb_a", &R::psvb_a),
      member("psvb_b", &R::psvb_b),
      member("psvb_c", &R::psvb_c),
      member("psvb_d", &R::psvb_d),
  };
};

// The device information after a full query: the device information answer whole, the
// transmission status and the taxpayer's header lines.
struct DeviceInfo {
  McfInfo mcf;
  std::string sent_count, pending_count, last_sync_date, last_error;
  std::string company_name, address_line1, address_line2, phone, email;
  bool operator==(const DeviceInfo &) const = default;

  using R = DeviceInfo;
  // part(&R::mcf) carries no name, presence or text kind; the walkers take those from McfInfo's
  // own list. Its 26 members count with the 9 below, giving the 35 strings of the device
  // information object.
  static constexpr auto members = std::tuple{
      part(&R::mcf),
      member("sent_count", &R::sent_count),
      member("pending_count", &R::pending_count),
      member("last_sync_date", &R::last_sync_date),
      member("last_error", &R::last_error),
      member("company_name", &R::company_name),
      member("address_line1", &R::address_line1),
      member("address_line2", &R::address_line2),
      member("phone", &R::phone),
      member("email", &R::email),
  };
};

} // namespace tarvelo
