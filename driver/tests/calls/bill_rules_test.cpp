/*
 * Tests the rules a bill must meet before certification. Each case copies one bill that passes,
 * applies a single change and checks the exact validation text. When a case breaks two rules, the
 * text that comes back shows which rule is checked first, so the table fixes the order as well as
 * the wording. A second test runs certify_bill itself for each source, showing that the HTTP road
 * applies validate_bill and then mcf::check_bill_texts, while the cloud road applies only the text
 * check.
 */
#include "calls/bill.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarvelo::calls {
namespace {

// One product of 250 at tax A and one payment of 250 in mode V, with isf and invoice_number
// filled: the smallest bill that passes both checks.
BillInput valid_bill() {
  BillInput bill;
  bill.isf = "ISF-1";
  bill.invoice_number = "F-001";
  bill.products.push_back(ProductInput{.label = "Pain", .tax = "A", .price = 250});
  bill.payments.push_back(PaymentInput{.mode = "V", .amount = 250});
  return bill;
}

// é is two bytes in UTF-8, so 32 repeats give 64 bytes and 33 give 66. The 32-letter label passes
// and the 33-letter one fails, which shows the 64 limit counts bytes rather than letters.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

struct Case {
  const char *name;
  std::function<void(BillInput &)> change;
  const char *want; // nullptr: the bill passes
};

// The table shows these rules. isf and invoice_number are refused only when empty, so a single
// blank passes. A price must be above zero, and 0.01 is enough. tax is one capital letter from A
// to P. internal_code may be empty and holds at most 24 bytes. rn and receipt_nature are looked at
// only when rt is set.
const Case CASES[] = {
    {"valid bill", [](BillInput &) {}, nullptr},
    {"no products", [](BillInput &b) { b.products.clear(); },
     "products : au moins 1 article requis"},
    {"no payments", [](BillInput &b) { b.payments.clear(); },
     "payments : au moins 1 paiement requis"},
    {"both lists empty names products",
     [](BillInput &b) {
       b.products.clear();
       b.payments.clear();
     },
     "products : au moins 1 article requis"},
    {"empty isf", [](BillInput &b) { b.isf.clear(); }, "isf : champ obligatoire"},
    {"blank isf is present", [](BillInput &b) { b.isf = " "; }, nullptr},
    {"empty invoice number", [](BillInput &b) { b.invoice_number.clear(); },
     "invoice_number : champ obligatoire"},
    {"empty label", [](BillInput &b) { b.products[0].label.clear(); },
     "product.label : 1–64 caractères"},
    {"label of 64 bytes in 32 letters", [](BillInput &b) { b.products[0].label = repeat("é", 32); },
     nullptr},
    {"label of 66 bytes in 33 letters", [](BillInput &b) { b.products[0].label = repeat("é", 33); },
     "product.label : 1–64 caractères"},
    {"zero price", [](BillInput &b) { b.products[0].price = 0; },
     "product.price : doit être positif"},
    {"negative price", [](BillInput &b) { b.products[0].price = -1; },
     "product.price : doit être positif"},
    {"smallest price", [](BillInput &b) { b.products[0].price = 0.01; }, nullptr},
    {"lower-case tax", [](BillInput &b) { b.products[0].tax = "a"; },
     "product.tax : valeur invalide 'a' (A–P)"},
    {"tax Q", [](BillInput &b) { b.products[0].tax = "Q"; },
     "product.tax : valeur invalide 'Q' (A–P)"},
    {"tax of two letters", [](BillInput &b) { b.products[0].tax = "AB"; },
     "product.tax : valeur invalide 'AB' (A–P)"},
    {"empty tax", [](BillInput &b) { b.products[0].tax = ""; },
     "product.tax : valeur invalide '' (A–P)"},
    {"tax P", [](BillInput &b) { b.products[0].tax = "P"; }, nullptr},
    {"empty internal code", [](BillInput &b) { b.products[0].internal_code = ""; }, nullptr},
    {"internal code of 24 bytes",
     [](BillInput &b) { b.products[0].internal_code = repeat("x", 24); }, nullptr},
    {"internal code of 25 bytes",
     [](BillInput &b) { b.products[0].internal_code = repeat("x", 25); },
     "product.internal_code : max 24 caractères"},
    {"label checked before price",
     [](BillInput &b) {
       b.products[0].label.clear();
       b.products[0].price = 0;
     },
     "product.label : 1–64 caractères"},
    {"first product's fault wins over the second's",
     [](BillInput &b) {
       b.products[0].label.clear();
       // The added product's tax Z is invalid too, yet the first product's empty label is named:
       // products are checked in list order and checking stops at the first fault.
       b.products.push_back(ProductInput{.label = "Lait", .tax = "Z", .price = 1});
     },
     "product.label : 1–64 caractères"},
    {"second product checked",
     [](BillInput &b) {
       b.products.push_back(ProductInput{.label = "Lait", .tax = "Z", .price = 1});
     },
     "product.tax : valeur invalide 'Z' (A–P)"},
    {"products before payments",
     [](BillInput &b) {
       b.products[0].price = 0;
       b.payments[0].amount = 0;
     },
     "product.price : doit être positif"},
    {"amount before mode",
     [](BillInput &b) {
       b.payments[0].amount = -5;
       // Mode X is invalid too, but within a payment the amount rule answers first.
       b.payments[0].mode = "X";
     },
     "payment.amount : doit être positif"},
    {"lower-case mode", [](BillInput &b) { b.payments[0].mode = "v"; },
     "payment.mode : valeur invalide 'v' (V|C|M|D|E|A)"},
    {"mode of two letters", [](BillInput &b) { b.payments[0].mode = "VC"; },
     "payment.mode : valeur invalide 'VC' (V|C|M|D|E|A)"},
    {"mode A", [](BillInput &b) { b.payments[0].mode = "A"; }, nullptr},
    {"lower-case vt", [](BillInput &b) { b.vt = "fv"; }, "vt : valeur invalide 'fv' (FV|FT|EV|ET)"},
    {"vt ET", [](BillInput &b) { b.vt = "ET"; }, nullptr},
    {"bad rt", [](BillInput &b) { b.rt = "FV"; }, "rt : valeur invalide 'FV' (FA|EA)"},
    {"rt without rn", [](BillInput &b) { b.rt = "FA"; },
     "'rn' (numéro de référence de la facture d'origine) obligatoire avec un avoir (rt)"},
    {"rt without receipt nature",
     [](BillInput &b) {
       b.rt = "FA";
       // rn set to empty text counts as given, unlike rn left untouched, so the check moves on to
       // receipt_nature.
       b.rn = "";
     },
     "'receipt_nature' obligatoire avec un avoir (rt) — COR|RAN|RAM|RRR"},
    {"credit note with empty rn",
     [](BillInput &b) {
       b.rt = "EA";
       b.rn = "";
       b.receipt_nature = "COR";
     },
     nullptr},
    {"lower-case receipt nature",
     [](BillInput &b) {
       b.rt = "FA";
       b.rn = "F-000";
       b.receipt_nature = "cor";
     },
     "receipt_nature : valeur invalide 'cor' (COR|RAN|RAM|RRR)"},
    {"rn and receipt nature without rt",
     [](BillInput &b) {
       b.rn = "anything";
       // Without rt, neither field is checked, so even an unlisted receipt nature passes.
       b.receipt_nature = "whatever";
     },
     nullptr},
    {"vt before rt",
     [](BillInput &b) {
       b.vt = "XX";
       b.rt = "XX";
     },
     "vt : valeur invalide 'XX' (FV|FT|EV|ET)"},
    // Texts that could split a field of the DATA sent: after every other rule, so that a
    // bill refused before keeps its text.
    {"tab in the item type", [](BillInput &b) { b.products[0].itype = "LOC\tBIE"; },
     "product.itype : caractère de contrôle interdit"},
    {"line feed in psvb", [](BillInput &b) { b.psvb = "P\n"; },
     "psvb : caractère de contrôle interdit"},
    {"tab in a label", [](BillInput &b) { b.products[0].label = "Pa\tin"; },
     "product.label : caractère de contrôle interdit"},
    {"line break in a label is escaped", [](BillInput &b) { b.products[0].label = "Pa\r\nin"; },
     nullptr},
    {"comma and ampersand in codes are escaped",
     [](BillInput &b) {
       b.psvb = "P,1&";
       // Commas and ampersands are not control characters, so the text check lets them through.
       b.products[0].itype = "X,Y&";
     },
     nullptr},
    {"mode rule before the control character",
     [](BillInput &b) {
       // A tab is both an invalid mode and a control character. validate_bill runs before the text
       // check, so the mode text is the one returned.
       b.payments[0].mode = "\t";
       b.psvb = "\t";
     },
     "payment.mode : valeur invalide '\t' (V|C|M|D|E|A)"},
};

TEST(ValidateBill, AppliesTheRulesInOrder) {
  for (const Case &c : CASES) {
    SCOPED_TRACE(c.name);
    BillInput bill = valid_bill();
    c.change(bill);
    // The request rules first, then the texts: the order of the HTTP road.
    Result<void> verdict = validate_bill(bill);
    // The text check runs only if the request rules passed, and its result replaces the verdict,
    // so one Result holds whichever step refused first.
    if (verdict)
      verdict = mcf::check_bill_texts(bill);
    if (!c.want) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().to_string();
      continue;
    }
    // ASSERT ends the whole test, not just this case, so error() below is never called on a bill
    // that passed.
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), DriverError::validation(c.want));
  }
}

// Each road's checks, all ending before a device job: none is configured here, so a bill
// that got through would answer something else.
TEST(CertifyBill, EachRoadRefusesBeforeAnyDeviceJob) {
  const struct {
    const char *name;
    BillSource source;
    std::function<void(BillInput &)> change;
    const char *want;
  } cases[] = {
      {"http: request rules first", BillSource::Http,
       [](BillInput &b) {
         b.payments[0].mode = "\t";
         b.psvb = "\t";
       },
       "payment.mode : valeur invalide '\t' (V|C|M|D|E|A)"},
      {"cloud: no request rules, the texts still", BillSource::Cloud,
       [](BillInput &b) {
         // Same bill as the HTTP case. With the request rules skipped, the tab in the mode goes
         // unreported and the tab in psvb is named instead.
         b.payments[0].mode = "\t";
         b.psvb = "\t";
       },
       "psvb : caractère de contrôle interdit"},
      {"cloud: a tab in a label", BillSource::Cloud,
       [](BillInput &b) {
         b.products.clear();
         b.products.push_back(ProductInput{.label = "Pa\tin", .tax = "A", .price = 250});
       },
       "product.label : caractère de contrôle interdit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BillInput bill = valid_bill();
    c.change(bill);
    boost::asio::io_context context;
    // co_spawn with use_future returns a std::future, and the coroutine runs only inside
    // context.run(), so get() must come after run() or it would wait for ever.
    auto certified = boost::asio::co_spawn(context, certify_bill(std::move(bill), c.source),
                                           boost::asio::use_future);
    context.run();
    // The comparison with std::unexpected holds only when certify_bill returned an error equal to
    // this validation error.
    EXPECT_EQ(certified.get(), std::unexpected(DriverError::validation(c.want)));
  }
}

} // namespace
} // namespace tarvelo::calls
