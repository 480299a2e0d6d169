/*
 * Turns a BillInput into the DATA of each certification command and sends the commands in a fixed
 * order: device information, client, opening, each item, each additional entry, subtotal, each
 * payment, closing. Any "E:" answer becomes an McfApp error carrying the step's text. A payment is
 * sent again until the device answers with "R", up to a bounded number of attempts. The closing
 * figure is the subtotal the device gave. ClosingWatch is filled just before the closing goes out,
 * so a caller can tell a sent but unconfirmed certification from one never sent. check_bill_texts
 * is a separate pass over the bill's texts, driven by member reflection.
 */
#include "driver/commands/invoice.hpp"

#include "driver/commands/info.hpp"
#include "driver/commands/numbers.hpp"
#include "driver/protocol/escape.hpp"
#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"
#include "text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <type_traits>

namespace tarvelo::mcf {

namespace {

// Each prefix heads the error text, and the rest of the device's "E:" answer follows it.
constexpr std::string_view CLIENT_REFUSED = "Erreur informations client : ";
constexpr std::string_view OPEN_REFUSED = "Ouverture facture refusée : ";
constexpr std::string_view ITEM_REFUSED = "Ajout article refusé : ";
constexpr std::string_view ADDITIONAL_INFO_REFUSED = "Information supplémentaire refusée : ";
constexpr std::string_view SUBTOTAL_REFUSED = "Sous-total refusé : ";
constexpr std::string_view SUBTOTAL_UNREADABLE = "Sous-total illisible : ";
constexpr std::string_view CLOSE_REFUSED = "Clôture facture refusée : ";
constexpr std::string_view PAYMENT_NOT_ACCEPTED =
    "MCF non prêt à accepter le paiement après plusieurs tentatives";
constexpr std::string_view CONTROL_CHARACTER = " : caractère de contrôle interdit";

// The rate of tax group A to P is the member `tax_a` to `tax_p`.
constexpr auto TAX_RATES = [] {
  // Built at compile time from member names: "tax_c" lands at index 2, and names of any other
  // length or prefix are ignored.
  std::array<std::string McfInfo::*, 16> rates{};
  for_each_member<McfInfo>([&](const auto &member) {
    if (member.name.size() == 5 && member.name.starts_with("tax_"))
      rates[static_cast<std::size_t>(member.name[4] - 'a')] = member.pointer;
  });
  return rates;
}();
// Fails the build if McfInfo lacks any of the sixteen tax members.
static_assert(std::ranges::none_of(TAX_RATES, [](auto rate) { return rate == nullptr; }));

std::string escaped_or(const std::optional<std::string> &value, std::string_view fallback) {
  return escape_field(value ? std::string_view(*value) : fallback);
}

// Tab and every other byte below 0x20, plus DEL, are refused for every kind; CR and LF pass only
// for FreeText.
bool sendable(std::string_view text, TextKind kind) {
  return std::ranges::none_of(text, [kind](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    if (kind == TextKind::FreeText && (byte == '\r' || byte == '\n'))
      return false;
    return byte < 0x20 || byte == 0x7F;
  });
}

// Lists are walked element by element, and only std::string and optional<std::string> members
// count as texts.
template <class T> inline constexpr bool is_list_v = false;
template <class T> inline constexpr bool is_list_v<std::vector<T>> = true;
template <class T>
inline constexpr bool is_text_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;

// Every text of a bill says how the device takes it: one without would reach the MCF unchecked.
template <class Record> constexpr bool texts_tagged() {
  bool tagged = true;
  for_each_member<Record>([&](const auto &member) {
    if constexpr (is_text_v<typename std::remove_cvref_t<decltype(member)>::Value>)
      tagged = tagged && member.text != TextKind::None;
  });
  return tagged;
}
static_assert(texts_tagged<BillInput>() && texts_tagged<ProductInput>() &&
              texts_tagged<PaymentInput>() && texts_tagged<AdditionalInfoEntryInput>());

// The first text of `record` that a command may carry and the device must not take, named
// `prefix` and its member's name; the lists' elements are walked in their turn.
template <class Record>
std::optional<std::string> unsendable_text(const Record &record, std::string_view prefix) {
  // Once a text is found, later members are skipped, so only the first offending name is reported.
  std::optional<std::string> found;
  for_each_member<Record>([&](const auto &member) {
    using Value = typename std::remove_cvref_t<decltype(member)>::Value;
    const Value &value = record.*member.pointer;
    if (found)
      return;
    if constexpr (is_list_v<Value>) {
      for (const auto &element : value)
        if (!found)
          found = unsendable_text(element, member.element);
    } else if constexpr (is_text_v<Value>) {
      // An unset optional text is not checked.
      const std::string *text = nullptr;
      if constexpr (is_optional_v<Value>)
        text = value ? &*value : nullptr;
      else
        text = &value;
      if (text && !sendable(*text, member.text))
        found = prefix.empty() ? std::string(member.name)
                               : std::string(prefix) + "." + std::string(member.name);
    }
  });
  return found;
}

// An "E:" answer is the MCF refusing the step; the rest of the answer says why.
std::optional<DriverError> refusal(const McfResponse &answer, std::string_view step_text) {
  // Only answers starting with "E:" count as refusals; any other answer, even an odd one, passes
  // as success.
  if (!answer.data.starts_with(ANSWER_ERROR_PREFIX))
    return std::nullopt;
  std::string text(step_text);
  text += std::string_view(answer.data).substr(ANSWER_ERROR_PREFIX.size());
  return DriverError::mcf_app(std::move(text));
}

// A bill is a credit note only when rt, receipt_nature and rn are all set; with any of them
// missing it opens as an ordinary invoice.
bool is_credit_note(const BillInput &bill) { return bill.rt && bill.receipt_nature && bill.rn; }

// No client type means no client data at all. Otherwise all seven fields are sent in this order,
// each unset one as an empty field between its commas.
std::string client_data(const BillInput &bill) {
  if (!bill.client_type)
    return {};
  const std::optional<std::string> *fields[] = {
      &bill.client_type,  &bill.client_ifu,   &bill.client_name, &bill.client_address,
      &bill.client_phone, &bill.client_email, &bill.client_rccm};
  std::string out;
  for (const auto *field : fields) {
    if (field != fields[0])
      out += ',';
    out += escaped_or(*field, "");
  }
  return out;
}

// The field order matters to the device: operator id, operator name, device IFU, then either the
// invoice type or the credit note's three fields, then price mode, ISF, invoice number and, for an
// invoice only, a non-empty psvb.
std::string open_data(const BillInput &bill, std::string_view device_ifu) {
  std::vector<std::string> texts;
  texts.push_back(escaped_or(bill.operator_id, DEFAULT_OPERATOR_ID));
  texts.push_back(escaped_or(bill.operator_name, DEFAULT_OPERATOR_NAME));
  texts.emplace_back(device_ifu);
  const bool credit_note = is_credit_note(bill);
  if (credit_note) {
    texts.push_back(escape_field(*bill.rt));
    texts.push_back(escape_field(*bill.receipt_nature));
    // A receipt nature of "RRR" sends "RRR" in place of rn.
    texts.push_back(*bill.receipt_nature == "RRR" ? std::string("RRR") : escape_field(*bill.rn));
  } else {
    texts.push_back(escaped_or(bill.vt, DEFAULT_INVOICE_TYPE));
  }
  texts.push_back(escaped_or(bill.price_mode, DEFAULT_PRICE_MODE));
  texts.push_back(escape_field(bill.isf));
  texts.push_back(escape_field(bill.invoice_number));
  if (!credit_note && bill.psvb && !bill.psvb->empty())
    texts.push_back(escape_field(*bill.psvb));
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      out += ',';
    out += texts[i];
  }
  return out;
}

// Only a single capital from A to P selects a rate: "B" reads tax_b, while "b" or "AB" fall back
// to DEFAULT_TAX_RATE.
std::string_view rate_text(const McfInfo &info, std::string_view tax) {
  if (tax.size() == 1 && tax[0] >= 'A' && tax[0] <= 'P')
    return info.*TAX_RATES[static_cast<std::size_t>(tax[0] - 'A')];
  return DEFAULT_TAX_RATE;
}

// An unreadable rate is sent as 0.00 and an unset quantity counts as 1. For quantity 2 and price
// 500 the amount is 1000.00, and the unit part reads "500.00*2".
std::string item_data(const ProductInput &product, const McfInfo &info) {
  const double quantity = product.quantity.value_or(1.0);
  const double rate = read_decimal(rate_text(info, product.tax)).value_or(0.0);

  std::string out = escape_field(product.label);
  if (product.internal_code) {
    out += '\n';
    out += escape_field(*product.internal_code);
  }
  out += '\t';
  out += escaped_or(product.itype, DEFAULT_ITEM_TYPE);
  out += ',';
  out += escape_field(product.tax);
  out += format_two_decimals(rate);
  out += '%';
  out += format_two_decimals(quantity * product.price);
  out += '\t';
  out += format_two_decimals(product.price);
  // A quantity of 1 adds no "*quantity" after the unit price.
  if (std::fabs(quantity - 1.0) > std::numeric_limits<double>::epsilon()) {
    out += '*';
    out += format_shortest(quantity);
  }
  if (product.specific_tax_rate) {
    out += ";T";
    out += escape_field(*product.specific_tax_rate);
    out += ',';
    out += format_shortest(product.specific_tax_total.value_or(0.0));
    if (product.specific_tax_desc && !product.specific_tax_desc->empty()) {
      out += ',';
      out += escape_field(*product.specific_tax_desc);
    }
  }
  // The original price adds a tab-separated field with the explanation after a comma, empty when
  // there is none.
  if (product.original_price) {
    out += '\t';
    out += format_two_decimals(*product.original_price);
    out += ',';
    out += escaped_or(product.price_change_explanation, "");
  }
  return out;
}

std::string additional_info_data(const AdditionalInfoEntryInput &entry) {
  std::string out = escape_field(entry.lid);
  if (entry.content && !entry.content->empty()) {
    out += ',';
    out += escape_field(*entry.content);
  }
  return out;
}

// The total is the answer's first field. One that does not read as a finite number is no
// total: the invoice must not be closed on a figure the device never gave.
std::optional<double> read_subtotal(std::string_view answer) {
  // For "1500.00,x" only "1500.00" is read; an answer without a comma is read whole.
  const std::string_view first = answer.substr(0, answer.find(','));
  const auto total = read_decimal(text::trim_white_space(first));
  if (!total || !std::isfinite(*total))
    return std::nullopt;
  return total;
}

// An empty answer is never an acceptance.
bool payment_accepted(const McfResponse &answer) {
  return !answer.data.empty() && answer.data.front() == 'R';
}

// Fields the answer lacks read as empty. The invoice number falls back to the bill's own number
// when field 7 is empty or absent.
InvoiceResult invoice_result(std::string_view close_answer, const std::string &own_number) {
  const auto fields = split_fields(close_answer);
  auto p = [&](std::size_t i) {
    return i < fields.size() ? std::string(fields[i]) : std::string();
  };
  InvoiceResult result;
  // The QR text joins the prefix with fields 4, 6, 5 and 3, in that order, separated by
  // semicolons.
  result.qr_code = std::string(QR_PREFIX) + ";" + p(4) + ";" + p(6) + ";" + p(5) + ";" + p(3);
  result.security_code = p(6);
  result.nim = p(4);
  result.ifu = p(5);
  result.invoice_number = p(7).empty() ? own_number : p(7);
  result.datetime = p(3);
  result.bill_counter = p(0);
  result.total_counter = p(1);
  result.bill_type = p(2);
  result.mcf_reference = p(4) + "-" + p(1);
  return result;
}

// The MCF's counters as its opening answer shows them: its first two fields.
std::optional<ClosingSent::Counters> opening_counters(std::string_view open_answer) {
  // An opening answer with fewer than two fields leaves the counters unknown.
  const auto fields = split_fields(open_answer);
  if (fields.size() < 2)
    return std::nullopt;
  return ClosingSent::Counters{std::string(fields[0]), std::string(fields[1])};
}

} // namespace

void ClosingWatch::sent(ClosingSent closing) {
  // closing_ is written before the release store, so a reader that sees Sent through the acquire
  // load also sees the whole record.
  closing_ = std::move(closing);
  state_.store(State::Sent, std::memory_order_release);
}

// A later refusal turns Sent back into no uncertainty.
void ClosingWatch::refused() { state_.store(State::Refused, std::memory_order_release); }

const ClosingSent *ClosingWatch::uncertain() const {
  return state_.load(std::memory_order_acquire) == State::Sent ? &closing_ : nullptr;
}

PaymentRetry production_payment_retry() {
  return PaymentRetry{hooks::shortened(hooks::time_seams().payment_retry_delay,
                                       std::chrono::milliseconds(PAYMENT_RETRY_DELAY_MS)),
                      {}};
}

void sleep_uninterrupted(std::chrono::milliseconds duration) {
  if (duration.count() <= 0)
    return;
  // An absolute deadline on the monotonic clock: a wake-up by a signal goes back to sleep
  // until the same deadline, so the pause is never cut short.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Adds the duration to the current nanoseconds and carries whole seconds: 900,000,000 ns plus
  // 300 ms gives one more second and 200,000,000 ns.
  const auto total_ns = static_cast<long long>(deadline.tv_nsec) +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000);
  // clock_nanosleep returns its error number rather than setting errno; any result other than
  // EINTR, success included, ends the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

Result<void> check_bill_texts(const BillInput &bill) {
  if (auto name = unsendable_text(bill, ""))
    return std::unexpected(
        DriverError::validation(std::move(*name) + std::string(CONTROL_CHARACTER)));
  return {};
}

Result<InvoiceResult> run_invoice_sequence(SerialPort &port, const SendFn &send, BillInput bill,
                                           const PaymentRetry &retry, ClosingWatch *closing) {
  // The device information comes first: the opening needs its IFU and every item needs its tax
  // rates.
  const auto info = query_info(port, send);
  if (!info)
    return std::unexpected(info.error());

  // A step whose answer may be a refusal.
  auto checked = [&](std::uint8_t cmd, std::string_view data,
                     std::string_view refused) -> Result<McfResponse> {
    // A failed exchange is passed on as it is; only a delivered answer is checked for "E:".
    auto answer = send(port, cmd, data);
    if (!answer)
      return answer;
    if (auto refused_error = refusal(*answer, refused))
      return std::unexpected(std::move(*refused_error));
    return answer;
  };

  if (auto client = checked(CMD_CLIENT_INFO, client_data(bill), CLIENT_REFUSED); !client)
    return std::unexpected(std::move(client.error()));
  auto open = checked(CMD_OPEN_INVOICE, open_data(bill, info->ifu), OPEN_REFUSED);
  if (!open)
    return std::unexpected(std::move(open.error()));

  // A refused line or entry is missing from the device's invoice: closing it would
  // certify an invoice other than the bill.
  for (const auto &product : bill.products)
    if (auto answer = checked(CMD_ADD_ITEM, item_data(product, *info), ITEM_REFUSED); !answer)
      return std::unexpected(std::move(answer.error()));

  for (const auto &entry : bill.supplementary_info)
    if (auto answer =
            checked(CMD_ADDITIONAL_INFO, additional_info_data(entry), ADDITIONAL_INFO_REFUSED);
        !answer)
      return std::unexpected(std::move(answer.error()));

  // A refused or unreadable subtotal carries no total; read as 0 it would close the
  // invoice at 0.00.
  auto subtotal = checked(CMD_SUBTOTAL, "", SUBTOTAL_REFUSED);
  if (!subtotal)
    return std::unexpected(std::move(subtotal.error()));
  const auto total = read_subtotal(subtotal->data);
  if (!total)
    return std::unexpected(DriverError::mcf_app(std::string(SUBTOTAL_UNREADABLE) + subtotal->data));

  // Each payment is sent up to PAYMENT_MAX_ATTEMPTS times. The pause comes only between attempts,
  // and a transport failure ends the sequence at once.
  for (const auto &payment : bill.payments) {
    const std::string data = escape_field(payment.mode) + format_two_decimals(payment.amount);
    for (int attempt = 0;; ++attempt) {
      auto answer = send(port, CMD_PAYMENT, data);
      if (!answer)
        return std::unexpected(std::move(answer.error()));
      if (payment_accepted(*answer))
        break;
      if (attempt + 1 >= PAYMENT_MAX_ATTEMPTS)
        return std::unexpected(DriverError::mcf_app(std::string(PAYMENT_NOT_ACCEPTED)));
      if (retry.sleep)
        retry.sleep(retry.delay);
      else
        sleep_uninterrupted(retry.delay);
    }
  }

  // The closing carries the subtotal the device reported, not a sum of the bill's payments.
  const std::string close_data = format_two_decimals(*total);
  if (closing)
    closing->sent({bill.invoice_number, close_data, opening_counters(open->data)});
  auto close = checked(CMD_CLOSE_INVOICE, close_data, CLOSE_REFUSED);
  if (!close) {
    // A refusal, or a frame NAKed at every send, certified nothing. Any other failure may
    // have come after the MCF took the closing.
    const ErrorKind kind = close.error().kind();
    if (closing && (kind == ErrorKind::McfApp || kind == ErrorKind::Nak))
      closing->refused();
    return std::unexpected(std::move(close.error()));
  }
  InvoiceResult result = invoice_result(close->data, bill.invoice_number);
  // Still an answer, but one without the proof of certification: an operator has to find
  // this invoice and check it on the device.
  if (result.security_code.empty())
    log::warn(log::TARGET_SERIAL, "[MCF] Clôture facture {} : réponse sans code de sécurité",
              log::escaped(bill.invoice_number));
  return result;
}

} // namespace tarvelo::mcf
