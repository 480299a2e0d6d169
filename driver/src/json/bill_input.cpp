// Reading the bill request records from JSON text and from parsed values.

#include "json/bill_input.hpp"

#include "json/record.hpp"

namespace tarvelo {
namespace {
// Fills a fresh vector from the value the reader stands before; a failure is passed on as
// read_text_field gave it.
template <class Element> json::Read<std::vector<Element>> read_text_list(json::TextReader &reader) {
  std::vector<Element> list;
  if (auto read = json::read_text_field(reader, list); !read)
    return std::unexpected(std::move(read.error()));
  return list;
}

// The same over a value parsed before; the failure is the bare text from read_value_field.
template <class Element>
std::expected<std::vector<Element>, std::string> read_value_list(json::ParsedValue value) {
  std::vector<Element> list;
  if (auto read = json::read_value_field(std::move(value), list); !read)
    return std::unexpected(std::move(read.error()));
  return list;
}
} // namespace

// Repacks the record reader's failure as a BillReadError, moving its message and path and keeping
// whether it was a syntax fault.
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

// No position or path here: the record reader's text is the whole failure.
std::expected<BillInput, std::string> read_bill_input_buffered(json::ParsedValue value) {
  BillInput bill;
  if (auto read = json::read_value_record(std::move(value), bill); !read)
    return std::unexpected(std::move(read.error()));
  return bill;
}

// Each list reader only fixes the element type of the shared helper.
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

// The buffered lists likewise go through read_value_list, with the value moved in.
std::expected<std::vector<ProductInput>, std::string>
read_product_input_buffered(json::ParsedValue value) {
  return read_value_list<ProductInput>(std::move(value));
}
std::expected<std::vector<AdditionalInfoEntryInput>, std::string>
read_additional_info_entry_buffered(json::ParsedValue value) {
  return read_value_list<AdditionalInfoEntryInput>(std::move(value));
}

} // namespace tarvelo
