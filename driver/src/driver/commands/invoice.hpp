#pragma once
// The invoice certification sequence.

#include "driver/protocol/send.hpp"
#include "records/records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

inline constexpr std::uint8_t CMD_CLIENT_INFO = 0xC3;
inline constexpr std::uint8_t CMD_OPEN_INVOICE = 0xC0;
inline constexpr std::uint8_t CMD_ADD_ITEM = 0x31;
inline constexpr std::uint8_t CMD_ADDITIONAL_INFO = 0x36;
inline constexpr std::uint8_t CMD_SUBTOTAL = 0x33;
inline constexpr std::uint8_t CMD_PAYMENT = 0x35;
inline constexpr std::uint8_t CMD_CLOSE_INVOICE = 0x38;
inline constexpr int PAYMENT_MAX_ATTEMPTS = 10;
inline constexpr int PAYMENT_RETRY_DELAY_MS = 300;

inline constexpr std::string_view ANSWER_ERROR_PREFIX = "E:";
inline constexpr std::string_view DEFAULT_OPERATOR_ID = "1";
inline constexpr std::string_view DEFAULT_OPERATOR_NAME = "Caisse";
inline constexpr std::string_view DEFAULT_INVOICE_TYPE = "FV";
inline constexpr std::string_view DEFAULT_PRICE_MODE = "TTC";
inline constexpr std::string_view DEFAULT_ITEM_TYPE = "LOCBIE";
inline constexpr std::string_view DEFAULT_TAX_RATE = "0.00";
inline constexpr std::string_view QR_PREFIX = "BFSECEF01";

struct InvoiceResult {
  std::string qr_code;
  std::string security_code;
  std::string nim;
  std::string ifu;
  std::string invoice_number;
  std::string datetime;
  std::string bill_counter;
  std::string total_counter;
  std::string bill_type;
  std::string mcf_reference;
  bool operator==(const InvoiceResult &) const = default;
};

// A closing command that went out: from its writing on, the MCF may have certified the
// invoice, whatever the exchange then gives.
struct ClosingSent {
  std::string invoice_number; // the bill's own, as the bill holds it
  std::string total;          // the closing's DATA
  // Fields 0 and 1 of the opening's answer (the MCF's counters), when it gave them.
  struct Counters {
    std::string bill_counter;
    std::string total_counter;
    bool operator==(const Counters &) const = default;
  };
  std::optional<Counters> counters;
  bool operator==(const ClosingSent &) const = default;
};

// Tells the awaiting caller whether a bill's closing went out. The sequence fills it on the
// job's thread just before the closing is written; the caller reads it once the job has
// ended, an abnormal end included, so it lives outside the job.
class ClosingWatch {
public:
  void sent(ClosingSent closing);
  // The MCF's answer settled the closing without a certification: a refusal, or a frame it
  // refused at every send.
  void refused();
  // The closing, when it went out and the MCF did not refuse it; null otherwise. Read only
  // when the sequence gave no result.
  const ClosingSent *uncertain() const;

private:
  enum class State : unsigned char { NotSent, Sent, Refused };
  ClosingSent closing_;
  std::atomic<State> state_{State::NotSent};
};

// The pause between payment sends; tests replace it.
struct PaymentRetry {
  std::chrono::milliseconds delay{PAYMENT_RETRY_DELAY_MS};
  std::function<void(std::chrono::milliseconds)> sleep; // empty: sleep_uninterrupted
};

// The pause of the running binary: 300 ms unless a test seam shortens it (hooks/time_seams.hpp).
PaymentRetry production_payment_retry();

// Sleeps the whole duration; a signal that wakes the thread early does not shorten it.
void sleep_uninterrupted(std::chrono::milliseconds duration);

// Refuses, as a Validation error naming the field, a bill text that could add or split a
// field of the DATA it goes into: escaping carries commas, "&", "<", ">" and line breaks,
// but not a tab or another control character. Codes (tax and item types, modes, the
// entry's identifier...) may hold no control character at all. It runs once, before the
// device job (calls/bill.hpp): run_invoice_sequence sends the bill as it is given.
Result<void> check_bill_texts(const BillInput &bill);

Result<InvoiceResult> run_invoice_sequence(SerialPort &port, const SendFn &send, BillInput bill,
                                           const PaymentRetry &retry = {},
                                           ClosingWatch *closing = nullptr);

} // namespace tarvelo::mcf
