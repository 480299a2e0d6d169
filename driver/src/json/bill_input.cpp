// Reading the bill request records from JSON text and from parsed values.

#include "json/bill_input.hpp"

#include "json/record.hpp"

#include <array>

namespace tarvelo {
namespace json {

using enum Presence;

template <> struct RecordTraits<ProductInput> {
  static constexpr std::string_view phrase = "struct ProductInput";
  using R = ProductInput;
  static constexpr std::array<RecordField<R>, 11> fields{{
      {"label", &R::label, Required},
      {"internal_code", &R::internal_code, Optional},
      {"tax", &R::tax, Required},
      {"price", &R::price, Required},
      {"quantity", &R::quantity, Optional},
      {"itype", &R::itype, Optional},
      {"specific_tax_rate", &R::specific_tax_rate, Optional},
      {"specific_tax_total", &R::specific_tax_total, Optional},
      {"specific_tax_desc", &R::specific_tax_desc, Optional},
      {"original_price", &R::original_price, Optional},
      {"price_change_explanation", &R::price_change_explanation, Optional},
  }};
};

template <> struct RecordTraits<PaymentInput> {
  static constexpr std::string_view phrase = "struct PaymentInput";
  using R = PaymentInput;
  static constexpr std::array<RecordField<R>, 2> fields{{
      {"mode", &R::mode, Required},
      {"amount", &R::amount, Required},
  }};
};

template <> struct RecordTraits<AdditionalInfoEntryInput> {
  static constexpr std::string_view phrase = "struct AdditionalInfoEntryInput";
  using R = AdditionalInfoEntryInput;
  static constexpr std::array<RecordField<R>, 2> fields{{
      {"lid", &R::lid, Required},
      {"content", &R::content, Optional},
  }};
};

template <> struct RecordTraits<BillInput> {
  static constexpr std::string_view phrase = "struct BillInput";
  using R = BillInput;
  using Field = RecordField<R, ProductInput, PaymentInput, AdditionalInfoEntryInput>;
  static constexpr std::array<Field, 20> fields{{
      {"operator_id", &R::operator_id, Optional},
      {"operator_name", &R::operator_name, Optional},
      {"client_type", &R::client_type, Optional},
      {"client_ifu", &R::client_ifu, Optional},
      {"client_name", &R::client_name, Optional},
      {"client_address", &R::client_address, Optional},
      {"client_phone", &R::client_phone, Optional},
      {"client_email", &R::client_email, Optional},
      {"client_rccm", &R::client_rccm, Optional},
      {"isf", &R::isf, Required},
      {"invoice_number", &R::invoice_number, Required},
      {"price_mode", &R::price_mode, Optional},
      {"vt", &R::vt, Optional},
      {"rt", &R::rt, Optional},
      {"rn", &R::rn, Optional},
      {"receipt_nature", &R::receipt_nature, Optional},
      {"psvb", &R::psvb, Optional},
      {"products", &R::products, Required},
      {"payments", &R::payments, Required},
      {"supplementary_info", &R::supplementary_info, Defaulted},
  }};
};

} // namespace json

namespace {
template <class Element> json::Read<std::vector<Element>> read_text_list(json::TextReader &reader) {
  std::vector<Element> list;
  if (auto read = json::read_text_field(reader, list); !read)
    return std::unexpected(std::move(read.error()));
  return list;
}

template <class Element>
std::expected<std::vector<Element>, std::string> read_value_list(json::ParsedValue value) {
  std::vector<Element> list;
  if (auto read = json::read_value_field(std::move(value), list); !read)
    return std::unexpected(std::move(read.error()));
  return list;
}
} // namespace

std::expected<BillInput, BillReadError> read_bill_input(std::string_view text) {
  json::TextReader reader(text);
  BillInput bill;
  if (auto read = json::read_text_record(reader, bill); !read) {
    auto &error = read.error();
    return std::unexpected(
        BillReadError{std::move(error.message), std::move(error.path), error.syntax});
  }
  return bill;
}

std::expected<BillInput, std::string> read_bill_input_buffered(json::ParsedValue value) {
  BillInput bill;
  if (auto read = json::read_value_record(std::move(value), bill); !read)
    return std::unexpected(std::move(read.error()));
  return bill;
}

json::Read<std::vector<ProductInput>> read_product_input(json::TextReader &reader) {
  return read_text_list<ProductInput>(reader);
}
json::Read<std::vector<PaymentInput>> read_payment_input(json::TextReader &reader) {
  return read_text_list<PaymentInput>(reader);
}
json::Read<std::vector<AdditionalInfoEntryInput>>
read_additional_info_entry(json::TextReader &reader) {
  return read_text_list<AdditionalInfoEntryInput>(reader);
}

std::expected<std::vector<ProductInput>, std::string>
read_product_input_buffered(json::ParsedValue value) {
  return read_value_list<ProductInput>(std::move(value));
}
std::expected<std::vector<AdditionalInfoEntryInput>, std::string>
read_additional_info_entry_buffered(json::ParsedValue value) {
  return read_value_list<AdditionalInfoEntryInput>(std::move(value));
}

} // namespace tarvelo
