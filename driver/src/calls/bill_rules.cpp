// The request rules a bill must pass on the HTTP road before anything is sent to the device.
#include "calls/bill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace tarvelo::calls {

namespace {
// Exact, whole-string match, so "fv" is not "FV".
bool one_of(std::string_view value, std::span<const std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// The value must be exactly one byte from `allowed`. For example, "A" passes, while "a", "AB" and
// "" all fail.
bool one_byte_of(std::string_view value, std::string_view allowed) {
  return value.size() == 1 && allowed.find(value.front()) != std::string_view::npos;
}

// Written as "not greater than zero" so that a value that is no number at all fails too.
bool positive(double value) { return value > 0; }

// Checks run in order and the first broken one is reported. The label is measured in bytes, so 40
// two-byte characters (80 bytes) break the 64 limit. An absent internal_code passes.
std::optional<std::string> product_rule(const ProductInput &product) {
  if (product.label.empty() || product.label.size() > PRODUCT_LABEL_MAX_BYTES)
    return "product.label : 1–64 caractères";
  if (!positive(product.price))
    return "product.price : doit être positif";
  if (!one_byte_of(product.tax, TAX_GROUPS))
    return fmt::format("product.tax : valeur invalide '{}' (A–P)", product.tax);
  if (product.internal_code && product.internal_code->size() > INTERNAL_CODE_MAX_BYTES)
    return "product.internal_code : max 24 caractères";
  return std::nullopt;
}

std::optional<std::string> payment_rule(const PaymentInput &payment) {
  if (!positive(payment.amount))
    return "payment.amount : doit être positif";
  if (!one_byte_of(payment.mode, PAYMENT_MODES))
    return fmt::format("payment.mode : valeur invalide '{}' (V|C|M|D|E|A)", payment.mode);
  return std::nullopt;
}

// Needs bill.rt to be set, since it is dereferenced unchecked; first_broken_rule calls this only
// after testing it. For rn, only its presence is checked.
std::optional<std::string> credit_note_rule(const BillInput &bill) {
  if (!one_of(*bill.rt, CREDIT_NOTE_TYPES))
    return fmt::format("rt : valeur invalide '{}' (FA|EA)", *bill.rt);
  if (!bill.rn)
    return "'rn' (numéro de référence de la facture d'origine) obligatoire avec un avoir (rt)";
  if (!bill.receipt_nature)
    return "'receipt_nature' obligatoire avec un avoir (rt) — COR|RAN|RAM|RRR";
  if (!one_of(*bill.receipt_nature, RECEIPT_NATURES))
    return fmt::format("receipt_nature : valeur invalide '{}' (COR|RAN|RAM|RRR)",
                       *bill.receipt_nature);
  return std::nullopt;
}

// Order decides which message comes back: first the empty lists and required fields, then each
// product, then each payment, then vt, then the credit-note fields. A bill with no payments and a
// bad product reports the payments.
std::optional<std::string> first_broken_rule(const BillInput &bill) {
  if (bill.products.empty())
    return "products : au moins 1 article requis";
  if (bill.payments.empty())
    return "payments : au moins 1 paiement requis";
  if (bill.isf.empty())
    return "isf : champ obligatoire";
  if (bill.invoice_number.empty())
    return "invoice_number : champ obligatoire";
  for (const auto &product : bill.products)
    if (auto broken = product_rule(product))
      return broken;
  for (const auto &payment : bill.payments)
    if (auto broken = payment_rule(payment))
      return broken;
  if (bill.vt && !one_of(*bill.vt, INVOICE_TYPES))
    return fmt::format("vt : valeur invalide '{}' (FV|FT|EV|ET)", *bill.vt);
  if (bill.rt)
    return credit_note_rule(bill);
  return std::nullopt;
}
} // namespace

// Wraps the first broken rule's message as a Validation error. A bill that breaks no rule gives an
// empty success.
Result<void> validate_bill(const BillInput &bill) {
  if (auto broken = first_broken_rule(bill))
    return std::unexpected(DriverError::validation(std::move(*broken)));
  return {};
}

} // namespace tarvelo::calls
