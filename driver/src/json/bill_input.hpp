#pragma once
// Reading the bill request records from JSON text and from parsed values.

#include "records/records.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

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
std::expected<std::vector<AdditionalInfoEntryInput>, std::string>
read_additional_info_entry_buffered(json::ParsedValue value);

} // namespace tarvelo
