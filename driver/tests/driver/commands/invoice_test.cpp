/*
 * Checks run_invoice_sequence, which sends device info, client info and the opening, then each
 * item and supplementary entry, the subtotal, each payment and the closing for one BillInput. It
 * runs against a ScriptedMcf that records every command and its DATA. Most cases start from
 * pain_bill(), change one member and compare one command's DATA, which pins down escaping, number
 * formats and field order. Other cases cover reading the subtotal and closing answers, refusal of
 * control characters by check_bill_texts, the first failure ending the run, the ClosingWatch
 * record of a closing whose outcome is unknown, payment retries timed through an injected sleep,
 * and a sleep that signals cannot shorten.
 */
#include "driver/commands/invoice.hpp"

#include "bills.hpp"
#include "logging/logging.hpp"
#include "scripted_mcf.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

namespace tarvelo::mcf {
namespace {

using namespace std::chrono_literals;
using testing::pain_bill;
using testing::ScriptedMcf;
using testing::Sent;

// Records the pauses instead of sleeping.
struct RecordedPauses {
  // Each requested pause, in order, recorded in place of a real sleep.
  std::vector<std::chrono::milliseconds> pauses;
  // The callback captures this, so the RecordedPauses must outlive every run given the returned
  // retry.
  PaymentRetry retry() {
    return {300ms, [this](std::chrono::milliseconds d) { pauses.push_back(d); }};
  }
};

TEST(InvoiceSequence, OneProductCashBillSendsTheseExactCommands) {
  ScriptedMcf mcf;
  RecordedPauses pauses;
  SerialPort port;
  auto result = run_invoice_sequence(port, mcf.fn(), pain_bill(), pauses.retry());
  ASSERT_TRUE(result) << result.error().to_string();
  // Item DATA reads: label, tab, item type, comma, tax letter with the device's rate for that
  // group, "%", the line total 1000.00 × 2 = 2000.00, tab, unit price, then "*" and the quantity.
  // The payment and the closing both carry 2000.00.
  EXPECT_EQ(mcf.sent, (std::vector<Sent>{
                          {CMD_DEVICE_INFO, ""},
                          {CMD_CLIENT_INFO, ""},
                          {CMD_OPEN_INVOICE, "1,Caisse,IFU1,FV,TTC,ISF1,F-1"},
                          {CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2"},
                          {CMD_SUBTOTAL, ""},
                          {CMD_PAYMENT, "V2000.00"},
                          {CMD_CLOSE_INVOICE, "2000.00"},
                      }));
  // The QR code joins a fixed prefix, NIM, security code, IFU and timestamp with semicolons.
  // mcf_reference is the NIM, a hyphen and the total counter.
  EXPECT_EQ(*result, (InvoiceResult{
                         .qr_code = "BFSECEF01;NIM1;SEC1;IFU1;20260101120500",
                         .security_code = "SEC1",
                         .nim = "NIM1",
                         .ifu = "IFU1",
                         .invoice_number = "INV1",
                         .datetime = "20260101120500",
                         .bill_counter = "7",
                         .total_counter = "8",
                         .bill_type = "FV",
                         .mcf_reference = "NIM1-8",
                     }));
  // The payment was accepted on its first send, so no retry pause was requested.
  EXPECT_TRUE(pauses.pauses.empty());
}

// One command's DATA for the one-product bill with one change.
struct DataCase {
  const char *name;
  std::function<void(BillInput &)> change;
  std::uint8_t cmd;
  std::string want;
  // Which send of cmd is compared, 0 being the first, as passed to data_of.
  int nth = 0;
};

// Each case gets its own ScriptedMcf, port and pauses. A non-empty info_answer replaces the
// device-information answer, which is where the rate for each tax group comes from.
void check_data_cases(const std::vector<DataCase> &cases, const std::string &info_answer = {}) {
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    if (!info_answer.empty())
      mcf.script(CMD_DEVICE_INFO, info_answer);
    BillInput bill = pain_bill();
    c.change(bill);
    SerialPort port;
    RecordedPauses pauses;
    auto result = run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry());
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(mcf.data_of(c.cmd, c.nth), c.want) << c.name;
  }
}

// Escaping seen here: "&" becomes "^amp;", "," becomes "^x2c;", and "<" and ">" become "^lt;" and
// "^gt;". Blanks, "@" and letters pass unchanged. The client command is sent even without a
// client, with empty DATA.
TEST(InvoiceSequence, ClientAndOpeningTexts) {
  check_data_cases({
      {"no client", [](BillInput &) {}, CMD_CLIENT_INFO, ""},
      {"client type only", [](BillInput &b) { b.client_type = "PP"; }, CMD_CLIENT_INFO, "PP,,,,,,"},
      {"client fields escaped",
       [](BillInput &b) {
         // With a client type set, all seven client fields go out in this order, empty ones kept,
         // e.g. "PP,,,,,,"; without a type, the other client fields are dropped.
         b.client_type = "PM";
         b.client_ifu = "I&1";
         b.client_name = "Dupont, Fils";
         b.client_address = "<rue>";
         b.client_phone = "1 2";
         b.client_email = "e@x";
         b.client_rccm = "R";
       },
       CMD_CLIENT_INFO, "PM,I^amp;1,Dupont^x2c; Fils,^lt;rue^gt;,1 2,e@x,R"},
      {"client fields without type are not sent", [](BillInput &b) { b.client_name = "X"; },
       CMD_CLIENT_INFO, ""},
      {"operator name escaped", [](BillInput &b) { b.operator_name = "Jean, Marc"; },
       CMD_OPEN_INVOICE, "1,Jean^x2c; Marc,IFU1,FV,TTC,ISF1,F-1"},
      {"operator id escaped", [](BillInput &b) { b.operator_id = "7,8"; }, CMD_OPEN_INVOICE,
       "7^x2c;8,Caisse,IFU1,FV,TTC,ISF1,F-1"},
      {"vt and price mode escaped",
       [](BillInput &b) {
         // The opening reads operator id, operator name, IFU, vt, price mode, isf and number, each
         // text escaped on its own.
         b.vt = "EV,X";
         b.price_mode = "H&T";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,EV^x2c;X,H^amp;T,ISF1,F-1"},
      {"isf and number escaped",
       [](BillInput &b) {
         b.isf = "A&B";
         b.invoice_number = "F,1";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,FV,TTC,A^amp;B,F^x2c;1"},
      {"credit note",
       [](BillInput &b) {
         // A receipt nature puts rt, nature and rn where vt stood; the psvb "P1" set here is then
         // not appended at all.
         b.rt = "FA";
         b.receipt_nature = "COR";
         b.rn = "REF,1";
         b.vt = "FV";
         b.psvb = "P1";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,FA,COR,REF^x2c;1,TTC,ISF1,F-1"},
      {"credit-note codes escaped",
       [](BillInput &b) {
         // The credit-note codes are escaped like every other text.
         b.rt = "F,A";
         b.receipt_nature = "C<R>";
         b.rn = "R";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,F^x2c;A,C^lt;R^gt;,R,TTC,ISF1,F-1"},
      {"credit note RRR",
       [](BillInput &b) {
         // With the nature RRR, the text "RRR" goes out in rn's place and the bill's own rn is not
         // sent.
         b.rt = "FA";
         b.receipt_nature = "RRR";
         b.rn = "REF-1";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,FA,RRR,RRR,TTC,ISF1,F-1"},
      {"rt and rn without nature is no credit note",
       [](BillInput &b) {
         // Without a receipt nature, rt and rn are ignored and the bill opens with its vt, FV.
         b.rt = "FA";
         b.rn = "REF-1";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,FV,TTC,ISF1,F-1"},
      {"empty credit-note texts still make one",
       [](BillInput &b) {
         // A nature that is set but empty still selects the credit-note form, giving three empty
         // fields.
         b.rt = "";
         b.receipt_nature = "";
         b.rn = "";
       },
       CMD_OPEN_INVOICE, "1,Caisse,IFU1,,,,TTC,ISF1,F-1"},
      {"psvb last and escaped", [](BillInput &b) { b.psvb = "P,1&"; }, CMD_OPEN_INVOICE,
       "1,Caisse,IFU1,FV,TTC,ISF1,F-1,P^x2c;1^amp;"},
      {"empty psvb adds nothing", [](BillInput &b) { b.psvb = ""; }, CMD_OPEN_INVOICE,
       "1,Caisse,IFU1,FV,TTC,ISF1,F-1"},
  });
}

// The first product; pain_bill() holds one.
ProductInput &product(BillInput &b) { return b.products.front(); }

// Item DATA cases. A tax letter that is not a group from the device, such as "b", "Q" or "BB",
// gets the rate 0.00 and is sent as given, escaped. An absent quantity and a quantity of 1 both
// omit "*".
TEST(InvoiceSequence, ProductLines) {
  check_data_cases({
      {"quantity absent", [](BillInput &b) { product(b).quantity.reset(); }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B18.00%1000.00\t1000.00"},
      {"quantity 1", [](BillInput &b) { product(b).quantity = 1; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B18.00%1000.00\t1000.00"},
      {"quantity one ulp above 1 counts as 1",
       [](BillInput &b) { product(b).quantity = 1 + std::numeric_limits<double>::epsilon(); },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%1000.00\t1000.00"},
      {"quantity two ulps above 1",
       [](BillInput &b) {
         // Two epsilons above 1 is no longer 1. The quantity is printed with the fewest digits
         // that read back to the same double, never with an exponent, as the 0.0000001 and 1e21
         // cases also show.
         product(b).quantity = 1 + 2 * std::numeric_limits<double>::epsilon();
         product(b).price = 1;
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%1.00\t1.00*1.0000000000000004"},
      {"quantity 0.5", [](BillInput &b) { product(b).quantity = 0.5; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B18.00%500.00\t1000.00*0.5"},
      {"quantity 3", [](BillInput &b) { product(b).quantity = 3; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B18.00%3000.00\t1000.00*3"},
      {"tiny quantity written out", [](BillInput &b) { product(b).quantity = 0.0000001; },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%0.00\t1000.00*0.0000001"},
      {"huge quantity without exponent",
       [](BillInput &b) {
         product(b).quantity = 1e21;
         product(b).price = 1;
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%1000000000000000000000.00\t1.00*1000000000000000000000"},
      {"line total is one multiplication",
       [](BillInput &b) {
         // The line total rounds price × quantity once: 0.1 × 3 gives 0.30.
         product(b).price = 0.1;
         product(b).quantity = 3;
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%0.30\t0.10*3"},
      {"halfway goes to even",
       [](BillInput &b) {
         // Two decimals round half to even: the total 0.375 becomes 0.38, and the unit price 0.125
         // becomes 0.12.
         product(b).price = 0.125;
         product(b).quantity = 3;
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%0.38\t0.12*3"},
      {"rounding from the binary value",
       [](BillInput &b) {
         product(b).price = 2.675; // just below 2.675 in binary
         product(b).quantity.reset();
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2.67\t2.67"},
      {"negative price", [](BillInput &b) { product(b).price = -5; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B18.00%-10.00\t-5.00*2"},
      {"lower-case tax letter", [](BillInput &b) { product(b).tax = "b"; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,b0.00%2000.00\t1000.00*2"},
      {"letter after P", [](BillInput &b) { product(b).tax = "Q"; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,Q0.00%2000.00\t1000.00*2"},
      {"two letters", [](BillInput &b) { product(b).tax = "BB"; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,BB0.00%2000.00\t1000.00*2"},
      {"tax escaped", [](BillInput &b) { product(b).tax = "B,&"; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B^x2c;^amp;0.00%2000.00\t1000.00*2"},
      {"group C", [](BillInput &b) { product(b).tax = "C"; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,C10.00%2000.00\t1000.00*2"},
      {"item type escaped", [](BillInput &b) { product(b).itype = "SER,V&"; }, CMD_ADD_ITEM,
       "Pain\tSER^x2c;V^amp;,B18.00%2000.00\t1000.00*2"},
      {"line breaks of a label escaped", [](BillInput &b) { product(b).label = "Pain\r\nblanc"; },
       CMD_ADD_ITEM, "Pain^xd;^xa;blanc\tLOCBIE,B18.00%2000.00\t1000.00*2"},
      {"label escaped", [](BillInput &b) { product(b).label = "Pain <gros>, & co"; }, CMD_ADD_ITEM,
       "Pain ^lt;gros^gt;^x2c; ^amp; co\tLOCBIE,B18.00%2000.00\t1000.00*2"},
      {"internal code after a raw line feed",
       [](BillInput &b) { product(b).internal_code = "A,1"; }, CMD_ADD_ITEM,
       "Pain\nA^x2c;1\tLOCBIE,B18.00%2000.00\t1000.00*2"},
      {"empty internal code", [](BillInput &b) { product(b).internal_code = ""; }, CMD_ADD_ITEM,
       "Pain\n\tLOCBIE,B18.00%2000.00\t1000.00*2"},
      {"specific tax without total", [](BillInput &b) { product(b).specific_tax_rate = "5"; },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2;T5,0"},
      {"specific tax with total and description",
       [](BillInput &b) {
         // A specific tax adds ";T" and the escaped rate, then the total in shortest form (12.5,
         // not 12.50) or 0 when absent, then a comma and the description only when it is
         // non-empty. A description without a rate adds nothing.
         product(b).specific_tax_rate = "5,5";
         product(b).specific_tax_total = 12.5;
         product(b).specific_tax_desc = "TS, eau";
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2;T5^x2c;5,12.5,TS^x2c; eau"},
      {"specific tax with empty description",
       [](BillInput &b) {
         product(b).specific_tax_rate = "5";
         product(b).specific_tax_total = 3;
         product(b).specific_tax_desc = "";
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2;T5,3"},
      {"description without rate is not sent",
       [](BillInput &b) { product(b).specific_tax_desc = "TS"; }, CMD_ADD_ITEM,
       "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2"},
      {"original price without explanation", [](BillInput &b) { product(b).original_price = 1200; },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2\t1200.00,"},
      {"original price with explanation",
       [](BillInput &b) {
         // An original price adds a tab, the price with two decimals, a comma and the escaped
         // explanation, which may be empty. Accented letters pass unescaped.
         product(b).original_price = 1200;
         product(b).price_change_explanation = "promo, été";
       },
       CMD_ADD_ITEM, "Pain\tLOCBIE,B18.00%2000.00\t1000.00*2\t1200.00,promo^x2c; été"},
      {"second product in list order",
       [](BillInput &b) { b.products.push_back({.label = "Lait", .tax = "A", .price = 500}); },
       CMD_ADD_ITEM, "Lait\tLOCBIE,A0.00%500.00\t500.00", 1},
  });
}

// The NIM, the IFU and nine more fields come first, so groups A to P read fields 11 to 26. Each
// rate is parsed as a whole text and printed with two decimals.
TEST(InvoiceSequence, RateTextsOfTheDevice) {
  // Groups A to P, then four psvb fields; each group's rate is an odd text.
  std::string info = "NIM1,IFU1,d,c,s,t,6,7,8,9,10";
  // A leading or trailing blank, letters, hexadecimal, an empty text or a bare "1e" each read as
  // 0. A sign, a lone point at either end and an exponent are accepted. Infinities and NaN print
  // as "inf", "-inf" and "NaN", and 1e400 overflows to inf.
  const char *rates[] = {" 5", "+5.5", "inf", "-Infinity", "NaN", "1e1", "",      "abc",
                         "5.", ".5",   "1e",  "0x10",      "5 ",  "1,5", "1e400", "-2.5"};
  // "1,5" splits into two fields; the device gives each group its field as it stands.
  for (const char *rate : rates)
    info += std::string(",") + rate;
  // Expected item DATA for the default product under group tax with the printed rate rate_text.
  auto line = [](char tax, const char *rate_text) {
    return std::string("Pain\tLOCBIE,") + tax + rate_text + "%2000.00\t1000.00*2";
  };
  // Returns a DataCase change that sets the product's tax to that single letter.
  auto set_tax = [](char tax) {
    return [tax](BillInput &b) { product(b).tax = std::string(1, tax); };
  };
  // After "1,5" splits, group N gets "1", O gets "5" and P gets "1e400", so "-2.5" falls past P.
  check_data_cases(
      {
          {"leading blank reads as 0", set_tax('A'), CMD_ADD_ITEM, line('A', "0.00")},
          {"plus sign", set_tax('B'), CMD_ADD_ITEM, line('B', "5.50")},
          {"inf", set_tax('C'), CMD_ADD_ITEM, line('C', "inf")},
          {"-Infinity", set_tax('D'), CMD_ADD_ITEM, line('D', "-inf")},
          {"NaN", set_tax('E'), CMD_ADD_ITEM, line('E', "NaN")},
          {"exponent", set_tax('F'), CMD_ADD_ITEM, line('F', "10.00")},
          {"empty", set_tax('G'), CMD_ADD_ITEM, line('G', "0.00")},
          {"letters", set_tax('H'), CMD_ADD_ITEM, line('H', "0.00")},
          {"trailing point", set_tax('I'), CMD_ADD_ITEM, line('I', "5.00")},
          {"leading point", set_tax('J'), CMD_ADD_ITEM, line('J', "0.50")},
          {"exponent without digits", set_tax('K'), CMD_ADD_ITEM, line('K', "0.00")},
          {"hexadecimal", set_tax('L'), CMD_ADD_ITEM, line('L', "0.00")},
          {"trailing blank", set_tax('M'), CMD_ADD_ITEM, line('M', "0.00")},
          {"comma splits", set_tax('N'), CMD_ADD_ITEM, line('N', "1.00")},
          {"next field", set_tax('O'), CMD_ADD_ITEM, line('O', "5.00")},
          {"beyond range", set_tax('P'), CMD_ADD_ITEM, line('P', "inf")},
      },
      info);
}

TEST(InvoiceSequence, SupplementaryEntriesSubtotalAndPayments) {
  using Entry = AdditionalInfoEntryInput;
  check_data_cases({
      {"entry without content",
       [](BillInput &b) {
         // An entry sends its escaped lid, plus a comma and the escaped content only when the
         // content is non-empty.
         b.supplementary_info = {Entry{"L1", {}}};
       },
       CMD_ADDITIONAL_INFO, "L1"},
      {"entry with empty content",
       [](BillInput &b) {
         b.supplementary_info = {{"L1", ""}};
       },
       CMD_ADDITIONAL_INFO, "L1"},
      {"lid and content escaped",
       [](BillInput &b) {
         b.supplementary_info = {{"L,1&", "a,b&c"}};
       },
       CMD_ADDITIONAL_INFO, "L^x2c;1^amp;,a^x2c;b^amp;c"},
      {"entries in list order",
       [](BillInput &b) {
         b.supplementary_info = {{"L1", "x"}, {"L2", "y"}};
       },
       CMD_ADDITIONAL_INFO, "L2,y", 1},
      {"payment mode escaped, amount two decimals",
       [](BillInput &b) {
         // Payment DATA is the escaped mode followed directly by the amount with two decimals,
         // with no separator.
         b.payments = {{"M,X&", 12.345}};
       },
       CMD_PAYMENT, "M^x2c;X^amp;12.35"},
      {"negative amount",
       [](BillInput &b) {
         b.payments = {{"V", -5}};
       },
       CMD_PAYMENT, "V-5.00"},
      {"second payment",
       [](BillInput &b) {
         // Each payment is its own command, sent in list order.
         b.payments = {{"V", 1}, {"C", 0.005}};
       },
       CMD_PAYMENT, "C0.01", 1},
  });

  // The closing carries the total the device gave; an answer that gives none ends the bill
  // right after the subtotal, before any payment or closing is sent.
  struct SubtotalCase {
    std::string answer;
    std::optional<std::string> want_close; // none: the bill ends unreadable
  } subtotals[] = {
      {" 4072.00,0,0", "4072.00"},
      {"\xC2\xA0"
       "1.5\xE3\x80\x80,0",
       "1.50"},
      {"+7", "7.00"},
      {"12.345", "12.35"},
      {"-50,0", "-50.00"},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"  ,0,0", std::nullopt},
      {"abc,1", std::nullopt},
      {"e:1", std::nullopt},
      {"12 34", std::nullopt},
      {"inf,0", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt}, // beyond any double
  };
  // The subtotal's first field, trimmed at both ends, must parse whole as a finite number. It then
  // goes into the closing with two decimals: " 4072.00,0,0" closes with "4072.00", and "+7" with
  // "7.00". Text after the number, a blank or empty field, an inner blank, infinity, NaN or
  // overflow ends the run with an error quoting the raw answer.
  for (const auto &c : subtotals) {
    SCOPED_TRACE(c.answer);
    ScriptedMcf mcf;
    mcf.script(CMD_SUBTOTAL, c.answer);
    SerialPort port;
    RecordedPauses pauses;
    auto result = run_invoice_sequence(port, mcf.fn(), pain_bill(), pauses.retry());
    if (c.want_close) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(mcf.data_of(CMD_CLOSE_INVOICE), *c.want_close);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), DriverError::mcf_app("Sous-total illisible : " + c.answer));
      // The subtotal was the last command, so no payment or closing went out.
      EXPECT_EQ(mcf.commands().back(), CMD_SUBTOTAL);
    }
  }
}

// Every item, then every entry, then the subtotal, every payment and the closing, each list in its
// own order.
TEST(InvoiceSequence, CommandOrder) {
  ScriptedMcf mcf;
  BillInput bill = pain_bill();
  bill.products.push_back({.label = "Lait", .tax = "A", .price = 500});
  bill.supplementary_info = {{"L1", "x"}, {"L2", {}}};
  bill.payments.push_back({"C", 500});
  SerialPort port;
  RecordedPauses pauses;
  ASSERT_TRUE(run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry()));
  EXPECT_EQ(mcf.commands(), (std::vector<std::uint8_t>{
                                CMD_DEVICE_INFO, CMD_CLIENT_INFO, CMD_OPEN_INVOICE, CMD_ADD_ITEM,
                                CMD_ADD_ITEM, CMD_ADDITIONAL_INFO, CMD_ADDITIONAL_INFO,
                                CMD_SUBTOTAL, CMD_PAYMENT, CMD_PAYMENT, CMD_CLOSE_INVOICE}));

  // A bill with no product, entry or payment still sends the five fixed commands; port and pauses
  // are reused across both runs.
  ScriptedMcf empty_mcf;
  BillInput empty_bill;
  empty_bill.isf = "I";
  empty_bill.invoice_number = "N";
  ASSERT_TRUE(run_invoice_sequence(port, empty_mcf.fn(), std::move(empty_bill), pauses.retry()));
  EXPECT_EQ(empty_mcf.commands(),
            (std::vector<std::uint8_t>{CMD_DEVICE_INFO, CMD_CLIENT_INFO, CMD_OPEN_INVOICE,
                                       CMD_SUBTOTAL, CMD_CLOSE_INVOICE}));
}

// Closing answer fields by position: bill counter, total counter, bill type, timestamp, NIM, IFU,
// security code and invoice number; any later fields are ignored.
TEST(InvoiceSequence, ResultFromTheClosingAnswer) {
  // An answer without a security code is still the result, and a WARN line names the bill.
  auto warning = [](std::string_view number) {
    // Only the end of the logged line is compared, through EndsWith.
    return fmt::format(
        " WARN tarvelo_driver::driver::serial: [MCF] Clôture facture {} : réponse sans code de "
        "sécurité\n",
        number);
  };
  struct Case {
    std::string answer;
    std::string own_number;
    InvoiceResult want;
    std::string want_log;
  } cases[] = {
      {"1,2,FV,TS,NIM,IFU,SEC,INV,extra",
       "F-1",
       {"BFSECEF01;NIM;SEC;IFU;TS", "SEC", "NIM", "IFU", "INV", "TS", "1", "2", "FV", "NIM-2"},
       ""},
      {"1,2,FV,TS,NIM",
       "F&1,x",
       {"BFSECEF01;NIM;;;TS", "", "NIM", "", "F&1,x", "TS", "1", "2", "FV", "NIM-2"},
       warning("F&1,x")},
      {"1,2,FV,TS,NIM,IFU,SEC,",
       "F-1",
       {"BFSECEF01;NIM;SEC;IFU;TS", "SEC", "NIM", "IFU", "F-1", "TS", "1", "2", "FV", "NIM-2"},
       ""},
      {"1,2,FV,TS,NIM,IFU,,INV",
       "F-1",
       {"BFSECEF01;NIM;;IFU;TS", "", "NIM", "IFU", "INV", "TS", "1", "2", "FV", "NIM-2"},
       warning("F-1")},
      {"", "F-1", {"BFSECEF01;;;;", "", "", "", "F-1", "", "", "", "", "-"}, warning("F-1")},
      // The bill's own number is outside text: it cannot start a line of its own.
      {"1,2,FV,TS,NIM",
       "F-1\nZ ERROR forged",
       {"BFSECEF01;NIM;;;TS", "", "NIM", "", "F-1\nZ ERROR forged", "TS", "1", "2", "FV", "NIM-2"},
       warning("F-1\\nZ ERROR forged")},
      {" 1 ,e:x",
       "F-1",
       {"BFSECEF01;;;;", "", "", "", "F-1", "", " 1 ", "e:x", "", "-e:x"},
       warning("F-1")},
  };
  // A missing or empty security code logs the warning. An empty invoice number falls back to the
  // bill's own. Missing fields stay empty, so an empty answer gives the reference "-". Fields are
  // not trimmed, and "e:x" is read as a counter. The own number's line break is logged written out
  // as "\n".
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    mcf.script(CMD_CLOSE_INVOICE, c.answer);
    BillInput bill = pain_bill();
    bill.invoice_number = c.own_number;
    SerialPort port;
    RecordedPauses pauses;
    // Flushing before the capture keeps earlier output out of it; flushing after the run pushes
    // this run's line into it.
    tarvelo::log::flush();
    ::testing::internal::CaptureStdout();
    auto result = run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry());
    tarvelo::log::flush();
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << c.answer;
    EXPECT_EQ(*result, c.want) << c.answer;
    if (c.want_log.empty()) {
      EXPECT_EQ(log, "") << c.answer;
    } else {
      EXPECT_THAT(log, ::testing::EndsWith(c.want_log)) << c.answer;
      // Exactly one line was logged.
      EXPECT_EQ(std::ranges::count(log, '\n'), 1) << c.answer;
    }
  }
}

// Codes refuse every control character. Free texts refuse all of them except CR and LF, which
// escaping carries. The refusal names the field by its path in the record.
TEST(InvoiceSequence, ATextThatCouldSplitAFieldIsRefusedAndTheRestAreSent) {
  using Set = std::function<void(BillInput &, const std::string &)>;
  struct Field {
    const char *name; // as the refusal names it
    bool code;        // codes take no control character; free texts take escaped line breaks
    Set set;
  } fields[] = {
      {"operator_id", false, [](BillInput &b, const std::string &v) { b.operator_id = v; }},
      {"operator_name", false, [](BillInput &b, const std::string &v) { b.operator_name = v; }},
      {"client_type", false, [](BillInput &b, const std::string &v) { b.client_type = v; }},
      {"client_ifu", false, [](BillInput &b, const std::string &v) { b.client_ifu = v; }},
      {"client_name", false, [](BillInput &b, const std::string &v) { b.client_name = v; }},
      {"client_address", false, [](BillInput &b, const std::string &v) { b.client_address = v; }},
      {"client_phone", false, [](BillInput &b, const std::string &v) { b.client_phone = v; }},
      {"client_email", false, [](BillInput &b, const std::string &v) { b.client_email = v; }},
      {"client_rccm", false, [](BillInput &b, const std::string &v) { b.client_rccm = v; }},
      {"isf", false, [](BillInput &b, const std::string &v) { b.isf = v; }},
      {"invoice_number", false, [](BillInput &b, const std::string &v) { b.invoice_number = v; }},
      {"price_mode", true, [](BillInput &b, const std::string &v) { b.price_mode = v; }},
      {"vt", true, [](BillInput &b, const std::string &v) { b.vt = v; }},
      {"rt", true, [](BillInput &b, const std::string &v) { b.rt = v; }},
      {"rn", false, [](BillInput &b, const std::string &v) { b.rn = v; }},
      {"receipt_nature", true, [](BillInput &b, const std::string &v) { b.receipt_nature = v; }},
      {"psvb", true, [](BillInput &b, const std::string &v) { b.psvb = v; }},
      {"product.label", false, [](BillInput &b, const std::string &v) { product(b).label = v; }},
      {"product.internal_code", false,
       [](BillInput &b, const std::string &v) { product(b).internal_code = v; }},
      {"product.tax", true, [](BillInput &b, const std::string &v) { product(b).tax = v; }},
      {"product.itype", true, [](BillInput &b, const std::string &v) { product(b).itype = v; }},
      {"product.specific_tax_rate", true,
       [](BillInput &b, const std::string &v) { product(b).specific_tax_rate = v; }},
      {"product.specific_tax_desc", false,
       [](BillInput &b, const std::string &v) { product(b).specific_tax_desc = v; }},
      {"product.price_change_explanation", false,
       [](BillInput &b, const std::string &v) { product(b).price_change_explanation = v; }},
      {"payment.mode", true, [](BillInput &b, const std::string &v) { b.payments[0].mode = v; }},
      {"supplementary_info.lid", true,
       [](BillInput &b, const std::string &v) {
         // An entry with this lid and no content.
         b.supplementary_info = {{v, {}}};
       }},
      {"supplementary_info.content", false,
       [](BillInput &b, const std::string &v) {
         b.supplementary_info = {{"L1", v}};
       }},
  };
  struct Character {
    std::string text;
    bool refused_in_free_text;
  } characters[] = {
      {"\t", true},   {std::string(1, '\0'), true},
      {"\x04", true}, {"\x1F", true},
      {"\x7F", true}, {"\r", false},
      {"\n", false},
  };
  for (const auto &field : fields)
    for (const auto &character : characters) {
      // The label gives the character as its byte value, since NUL and the others do not print.
      const std::string label = std::string(field.name) + " " + std::to_string(character.text[0]);
      BillInput bill = pain_bill();
      // The character sits between two letters, so it is neither leading nor trailing.
      field.set(bill, "A" + character.text + "B");
      // Refused cases only call check_bill_texts; accepted ones also run the whole sequence to the
      // closing.
      if (field.code || character.refused_in_free_text) {
        EXPECT_EQ(check_bill_texts(bill),
                  std::unexpected(DriverError::validation(std::string(field.name) +
                                                          " : caractère de contrôle interdit")))
            << label;
      } else {
        // Accepted, and sent through: the escaping carries it.
        EXPECT_TRUE(check_bill_texts(bill)) << label;
        ScriptedMcf mcf;
        SerialPort port;
        RecordedPauses pauses;
        auto result = run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry());
        EXPECT_TRUE(result) << label;
        EXPECT_EQ(mcf.commands().back(), CMD_CLOSE_INVOICE) << label;
      }
    }

  // The first such text in the order of the record is named; a second product's too.
  BillInput bill = pain_bill();
  // psvb comes before the products in the record order, so psvb is named although the label also
  // holds a tab.
  bill.psvb = "P\t1";
  product(bill).label = "\tPain";
  EXPECT_EQ(check_bill_texts(bill),
            std::unexpected(DriverError::validation("psvb : caractère de contrôle interdit")));
  bill = pain_bill();
  // Products come before payments: the second product's itype is named, not the payment mode.
  bill.payments[0].mode = "V\t";
  bill.products.push_back({.label = "Lait", .tax = "A", .price = 1, .itype = "X\tY"});
  EXPECT_EQ(check_bill_texts(bill), std::unexpected(DriverError::validation(
                                        "product.itype : caractère de contrôle interdit")));
  // The untouched bill passes.
  EXPECT_TRUE(check_bill_texts(pain_bill()));
}

// Each case scripts one answer for one command, and the run must stop right after that command.
TEST(InvoiceSequence, AFailureStopsTheSequenceAtOnce) {
  const Result<std::string> timeout = std::unexpected(DriverError::timeout());
  struct Case {
    const char *name;
    std::uint8_t cmd;
    Result<std::string> answer;
    std::optional<DriverError> want; // none: the bill is certified
    std::vector<std::uint8_t> want_sent;
    // The closing went out and the MCF did not refuse it: it may have certified the bill.
    bool closing_uncertain = false;
  } cases[] = {
      {"device info fails", CMD_DEVICE_INFO, timeout, DriverError::timeout(), {0xC1}},
      {"client refused",
       CMD_CLIENT_INFO,
       std::string("E:bad client"),
       DriverError::mcf_app("Erreur informations client : bad client"),
       {0xC1, 0xC3}},
      {"client exchange fails",
       CMD_CLIENT_INFO,
       std::unexpected(DriverError::serial("io")),
       DriverError::serial("io"),
       {0xC1, 0xC3}},
      {"opening refused, empty reason",
       CMD_OPEN_INVOICE,
       std::string("E:"),
       DriverError::mcf_app("Ouverture facture refusée : "),
       {0xC1, 0xC3, 0xC0}},
      {"item refused",
       CMD_ADD_ITEM,
       std::string("E:article inconnu"),
       DriverError::mcf_app("Ajout article refusé : article inconnu"),
       {0xC1, 0xC3, 0xC0, 0x31}},
      {"item exchange fails",
       CMD_ADD_ITEM,
       std::unexpected(DriverError::nak()),
       DriverError::nak(),
       {0xC1, 0xC3, 0xC0, 0x31}},
      {"supplementary entry refused",
       CMD_ADDITIONAL_INFO,
       std::string("E:"),
       DriverError::mcf_app("Information supplémentaire refusée : "),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36}},
      {"supplementary exchange fails",
       CMD_ADDITIONAL_INFO,
       timeout,
       DriverError::timeout(),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36}},
      {"subtotal refused",
       CMD_SUBTOTAL,
       std::string("E:5"),
       DriverError::mcf_app("Sous-total refusé : 5"),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33}},
      {"subtotal exchange fails",
       CMD_SUBTOTAL,
       timeout,
       DriverError::timeout(),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33}},
      {"payment exchange fails",
       CMD_PAYMENT,
       timeout,
       DriverError::timeout(),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35}},
      {"closing refused",
       CMD_CLOSE_INVOICE,
       std::string("E:plein"),
       DriverError::mcf_app("Clôture facture refusée : plein"),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38}},
      {"closing exchange fails",
       CMD_CLOSE_INVOICE,
       timeout,
       DriverError::timeout(),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38},
       true},
      {"closing answer unreadable",
       CMD_CLOSE_INVOICE,
       std::unexpected(DriverError::serial("BCC invalide")),
       DriverError::serial("BCC invalide"),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38},
       true},
      {"closing NAKed at every send",
       CMD_CLOSE_INVOICE,
       std::unexpected(DriverError::nak()),
       DriverError::nak(),
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38}},
      // The device information and payment answers are never refusals.
      {"E alone is accepted",
       CMD_CLIENT_INFO,
       std::string("E"),
       std::nullopt,
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38}},
      {"lower-case e: is accepted",
       CMD_OPEN_INVOICE,
       std::string("e:x"),
       std::nullopt,
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38}},
      {"E alone on an item is accepted",
       CMD_ADD_ITEM,
       std::string("E"),
       std::nullopt,
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38}},
      {"E: on the device info is read as fields",
       CMD_DEVICE_INFO,
       std::string("E:x"),
       std::nullopt,
       {0xC1, 0xC3, 0xC0, 0x31, 0x36, 0x33, 0x35, 0x38}},
  };
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    // An answer starting with "E:" on the client, opening, item, entry, subtotal or closing is a
    // refusal whose error quotes the rest, even when empty. A failed exchange returns its own
    // error unchanged. "E" alone and lower-case "e:" are accepted, and on the device info "E:x" is
    // just fields.
    mcf.script(c.cmd, c.answer);
    BillInput bill = pain_bill();
    // One supplementary entry makes the entry command part of every run, so its failures can be
    // scripted.
    bill.supplementary_info = {{"L1", {}}};
    SerialPort port;
    RecordedPauses pauses;
    // Holds the closing only when it went out and its outcome is unknown, as after a timeout or an
    // unreadable answer. An "E:" refusal, a NAK on every send or any failure before the closing
    // leaves it empty.
    ClosingWatch closing;
    auto result = run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry(), &closing);
    if (c.want) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.want) << c.name;
      const ClosingSent *uncertain = closing.uncertain();
      EXPECT_EQ(uncertain != nullptr, c.closing_uncertain) << c.name;
      if (uncertain) {
        // The bill's number, the total sent in the closing, and the counters from the opening
        // answer.
        EXPECT_EQ(*uncertain, (ClosingSent{"F-1", "2000.00", {{"1", "1"}}})) << c.name;
      }
    } else {
      EXPECT_TRUE(result) << c.name;
    }
    // The codes sent, up to and including the failing command.
    EXPECT_EQ(mcf.commands(), c.want_sent) << c.name;
  }
}

TEST(InvoiceSequence, AnUncertainClosingKeepsTheBillsOwnTexts) {
  // The bill's number as it holds it (unescaped), and the counters only when the opening's
  // answer gave two fields.
  struct Case {
    const char *name;
    std::string open_answer;
    std::optional<ClosingSent::Counters> want_counters;
  } cases[] = {
      {"counters", "12,340,,,,,, ", ClosingSent::Counters{"12", "340"}},
      {"two empty fields", ",", ClosingSent::Counters{"", ""}},
      {"one field", "R", std::nullopt},
  };
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    // The counters are the first two fields of the opening answer when it has at least two, even
    // empty ones; with a single field there are none, and later fields are ignored.
    mcf.script(CMD_OPEN_INVOICE, c.open_answer);
    mcf.script(CMD_SUBTOTAL, std::string("4072.5"));
    mcf.script(CMD_CLOSE_INVOICE, std::unexpected(DriverError::timeout()));
    BillInput bill = pain_bill();
    // The number is kept as the bill holds it, unescaped, and the total as sent: "4072.5" became
    // "4072.50".
    bill.invoice_number = "F,1";
    SerialPort port;
    ClosingWatch closing;
    RecordedPauses pauses;
    EXPECT_FALSE(run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry(), &closing));
    ASSERT_NE(closing.uncertain(), nullptr) << c.name;
    EXPECT_EQ(*closing.uncertain(), (ClosingSent{"F,1", "4072.50", c.want_counters})) << c.name;
  }
}

// A payment is accepted only when its answer starts with upper-case "R". An empty, "r0" or "E:x"
// answer sends it again after a pause, up to ten sends; the run then fails with the payment as the
// last command.
TEST(InvoiceSequence, PaymentIsSentUntilAcceptedAtMostTenTimes) {
  struct Case {
    const char *name;
    int refusals;
    std::string refusal;
    bool want_ok;
    int want_payment_sends;
  } cases[] = {
      {"accepted at once", 0, "", true, 1},
      {"empty answers then R on the tenth send", 9, "", true, 10},
      {"never accepted", 10, "", false, 10},
      {"lower-case r is no acceptance", 10, "r0", false, 10},
      {"E: is no acceptance either", 10, "E:x", false, 10},
  };
  for (const auto &c : cases) {
    ScriptedMcf mcf;
    // script_n queues the refusals before the "R", so with ten refusals the "R" is never reached.
    mcf.script_n(CMD_PAYMENT, c.refusals, c.refusal);
    mcf.script(CMD_PAYMENT, std::string("R"));
    BillInput bill = pain_bill();
    bill.payments.push_back({"C", 1});
    SerialPort port;
    RecordedPauses pauses;
    auto result = run_invoice_sequence(port, mcf.fn(), std::move(bill), pauses.retry());
    // Counts only the first payment's sends, picked out by their DATA.
    int first_payment_sends = 0;
    for (const auto &s : mcf.sent)
      first_payment_sends += s.cmd == CMD_PAYMENT && s.data == "V2000.00";
    EXPECT_EQ(first_payment_sends, c.want_payment_sends) << c.name;
    // A pause before each further send, none after the last.
    EXPECT_EQ(pauses.pauses,
              std::vector<std::chrono::milliseconds>(c.want_payment_sends - 1, 300ms))
        << c.name;
    if (c.want_ok) {
      EXPECT_TRUE(result) << c.name;
      // The second payment is sent right after the first payment's last send, so its index equals
      // that send count.
      EXPECT_EQ(mcf.data_of(CMD_PAYMENT, c.want_payment_sends), "C1.00") << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(DriverError::mcf_app(
                            "MCF non prêt à accepter le paiement après plusieurs tentatives")))
          << c.name;
      EXPECT_EQ(mcf.commands().back(), CMD_PAYMENT) << c.name;
    }
  }
}

TEST(PaymentRetry, ProductionPauseIs300Milliseconds) {
  EXPECT_EQ(production_payment_retry().delay, 300ms);
  // The production retry leaves the sleep callback empty.
  EXPECT_FALSE(production_payment_retry().sleep);
}

// C linkage, since sigaction takes a C function as handler.
extern "C" void ignore_signal(int) {}

TEST(SleepUninterrupted, ASignalDoesNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no restart: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::chrono::steady_clock::duration slept{};
  // Written on the sleeper thread and read only after the join.
  std::thread sleeper([&] {
    const auto start = std::chrono::steady_clock::now();
    sleep_uninterrupted(200ms);
    slept = std::chrono::steady_clock::now() - start;
  });
  // Five signals 20 ms apart land within the 200 ms pause, each able to interrupt the sleep.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    pthread_kill(sleeper.native_handle(), SIGUSR1);
  }
  sleeper.join();
  // Restores the earlier handler so later tests see it unchanged.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, 200ms);
  EXPECT_LT(slept, 2s);
}

} // namespace
} // namespace tarvelo::mcf
