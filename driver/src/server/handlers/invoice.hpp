#pragma once
// POST /bill: validation of a bill request and its certification on the device.

#include "driver/commands/invoice.hpp"
#include "records/error.hpp"
#include "records/records.hpp"
#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace tarvelo::server {

inline constexpr std::size_t PRODUCT_LABEL_MAX_BYTES = 64;
inline constexpr std::size_t INTERNAL_CODE_MAX_BYTES = 24;
inline constexpr std::string_view TAX_GROUPS = "ABCDEFGHIJKLMNOP";
inline constexpr std::string_view PAYMENT_MODES = "VCMDEA";
inline constexpr std::array<std::string_view, 4> INVOICE_TYPES{"FV", "FT", "EV", "ET"};
inline constexpr std::array<std::string_view, 2> CREDIT_NOTE_TYPES{"FA", "EA"};
inline constexpr std::array<std::string_view, 4> RECEIPT_NATURES{"COR", "RAN", "RAM", "RRR"};

// The first rule that the bill breaks, as a Validation error; values are looked at as
// read, byte for byte, lengths counted in bytes.
Result<void> validate_bill(const BillInput &bill);

// The ten members of the certification data, keys sorted.
json::Value invoice_result_json(const mcf::InvoiceResult &result);

// Validates the bill, certifies it on the device and answers with the certification data
// or the error's answer.
boost::asio::awaitable<Response> handle_bill(BillInput bill, const Request &request);

} // namespace tarvelo::server
