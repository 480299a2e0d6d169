#pragma once
// The one road of a bill below the HTTP API and the cloud link: the rules of its road, the
// check of its texts, the device job, and the certification data as JSON.

#include "driver/commands/invoice.hpp"
#include "records/error.hpp"
#include "records/records.hpp"
#include "json/writer.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo::calls {

inline constexpr std::size_t PRODUCT_LABEL_MAX_BYTES = 64;
inline constexpr std::size_t INTERNAL_CODE_MAX_BYTES = 24;
inline constexpr std::string_view TAX_GROUPS = "ABCDEFGHIJKLMNOP";
inline constexpr std::string_view PAYMENT_MODES = "VCMDEA";
inline constexpr std::array<std::string_view, 4> INVOICE_TYPES{"FV", "FT", "EV", "ET"};
inline constexpr std::array<std::string_view, 2> CREDIT_NOTE_TYPES{"FA", "EA"};
inline constexpr std::array<std::string_view, 4> RECEIPT_NATURES{"COR", "RAN", "RAM", "RRR"};

// Where a bill came from, which decides the rules it must pass.
enum class BillSource {
  Http,  // a local client: the request rules (validate_bill), then the texts
  Cloud, // the platform: its bills go to the device as read, but for the texts
};

// The first request rule that the bill breaks, as a Validation error; values are looked at
// as read, byte for byte, lengths counted in bytes. Only the HTTP road applies these.
Result<void> validate_bill(const BillInput &bill);

// Checks the bill as its road asks, then certifies it on the device. A bill refused by a
// rule or by its texts starts no device job, on either road. A failure after the closing
// went out is logged, under the road's target, as a certification to check on the device;
// `cloud_invoice_id` is the platform's identifier (Cloud road only).
boost::asio::awaitable<Result<mcf::InvoiceResult>> certify_bill(BillInput bill, BillSource source,
                                                                std::string cloud_invoice_id = {});

// How the ten members of the certification data are written.
enum class ResultOrder {
  Sorted, // by name (the HTTP answer)
  Record, // in the order of InvoiceResult (the cloud reply's data)
};

json::Value invoice_result_json(mcf::InvoiceResult result, ResultOrder order);

} // namespace tarvelo::calls
