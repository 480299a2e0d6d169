// Reading bills, from text (with place and path) and from a parsed value (bare texts).

#include "json/bill_input.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvelo {
namespace {

// The parsed-value path gets what a cloud message would hold.
std::expected<BillInput, std::string> read_buffered(std::string_view text) {
  // Parses the whole text first, the way a cloud message arrives already parsed, and then reads
  // the bill from that value.
  json::TextReader reader(text);
  auto value = reader.parse_value();
  // A syntax fault gets a prefix so that it can never equal an expected reading message.
  if (!value)
    return std::unexpected("unparsable test input: " + value.error().message);
  return read_bill_input_buffered(std::move(*value));
}

// Cuts at the last " at line " so the text path's message can be compared with the buffered path,
// which gives no place. When the marker is absent, rfind yields npos and the whole message is
// kept.
std::string without_place(const std::string &message) {
  return message.substr(0, message.rfind(" at line "));
}

// Every "null" carries its comma so that more elements can follow. For example, nulls(3) gives
// "null,null,null,", and a count of zero or less gives an empty text.
std::string nulls(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "null,";
  return out;
}

// A bill by position: nine absent texts, isf, invoice_number, six absent texts, products.
const std::string POSITIONAL_18 = "[" + nulls(9) + R"("I","N",)" + nulls(6) + "[]";

// The four required fields are enough: isf, invoice_number, products and payments. Both paths must
// give the same bill.
TEST(BillInput, ReadsTheSmallestBill) {
  const std::string text = R"({"isf":"I","invoice_number":"F1",)"
                           R"("products":[{"label":"Riz","tax":"B","price":100}],)"
                           R"("payments":[{"mode":"V","amount":100}]})";
  BillInput want;
  want.isf = "I";
  want.invoice_number = "F1";
  want.products = {ProductInput{.label = "Riz", .tax = "B", .price = 100.0}};
  want.payments = {PaymentInput{"V", 100.0}};
  auto text_bill = read_bill_input(text);
  ASSERT_TRUE(text_bill) << text_bill.error().message;
  EXPECT_EQ(*text_bill, want);
  // A quantity that is left out stays empty rather than becoming zero.
  EXPECT_FALSE(text_bill->products[0].quantity);
  auto value_bill = read_buffered(text);
  ASSERT_TRUE(value_bill) << value_bill.error();
  EXPECT_EQ(*value_bill, want);
}

// The same bill is written keyed and positionally. It checks that the integer 2 and the exponent
// 2e3 are read into doubles, and that an entry without content, or with null content, leaves
// content empty.
TEST(BillInput, ReadsEveryFieldByKeyAndByPosition) {
  const std::string by_key =
      R"({"operator_id":"1","operator_name":"Awa","client_type":"CC","client_ifu":"0202",)"
      R"("client_name":"Kofi","client_address":"Cotonou","client_phone":"+229","client_email":"k@x",)"
      R"("client_rccm":"RB","isf":"I","invoice_number":"F1","price_mode":"TTC","vt":"FA","rt":"COR",)"
      R"("rn":"F0","receipt_nature":"R","psvb":"P",)"
      R"("products":[{"label":"L","internal_code":"C","tax":"A","price":-1.5,"quantity":2,)"
      R"("itype":"SER","specific_tax_rate":"18","specific_tax_total":3.25,)"
      R"("specific_tax_desc":"D","original_price":2e3,"price_change_explanation":"E"}],)"
      R"("payments":[{"mode":"V","amount":0}],)"
      R"("supplementary_info":[{"lid":"1","content":"c"},{"lid":"2"}]})";
  // There are twenty elements: seventeen texts, then products, payments and supplementary_info.
  // Each positional product has eleven elements in member order.
  const std::string by_position =
      R"(["1","Awa","CC","0202","Kofi","Cotonou","+229","k@x","RB","I","F1","TTC","FA","COR",)"
      R"("F0","R","P",[["L","C","A",-1.5,2,"SER","18",3.25,"D",2e3,"E"]],[["V",0]],)"
      R"([["1","c"],["2",null]]])";
  // Aggregate initialization fills the seventeen text members in declaration order.
  BillInput want{"1", "Awa", "CC",  "0202", "Kofi", "Cotonou", "+229", "k@x", "RB",
                 "I", "F1",  "TTC", "FA",   "COR",  "F0",      "R",    "P"};
  want.products = {ProductInput{"L", "C", "A", -1.5, 2.0, "SER", "18", 3.25, "D", 2000.0, "E"}};
  want.payments = {PaymentInput{"V", 0.0}};
  want.supplementary_info = {{"1", "c"}, {"2", std::nullopt}};
  for (const auto &text : {by_key, by_position}) {
    auto text_bill = read_bill_input(text);
    ASSERT_TRUE(text_bill) << text_bill.error().message;
    EXPECT_EQ(*text_bill, want);
    auto value_bill = read_buffered(text);
    ASSERT_TRUE(value_bill) << value_bill.error();
    EXPECT_EQ(*value_bill, want);
  }
}

// The reader takes whatever has the right shape. Empty texts and lists, a positional payment
// inside a keyed bill, and null for optional fields all pass. So do an escaped key that decodes to
// isf, unknown keys that repeat or hold any nested value, "Isf", which differs in case and so
// counts as unknown, and a positional bill that stops after payments.
TEST(BillInput, AcceptsWhatOnlyValidationRefuses) {
  struct Case {
    std::string name;
    std::string text;
    BillInput want;
  };
  // Designated initializers leave products, payments and the optional texts at their defaults.
  const BillInput empty_bill{.isf = "", .invoice_number = "F"};
  BillInput with_payment = empty_bill;
  with_payment.payments = {PaymentInput{"V", 250.0}};
  BillInput with_vt = empty_bill;
  with_vt.isf = "I";
  const Case cases[] = {
      {"empty lists and texts", R"({"isf":"","invoice_number":"F","products":[],"payments":[]})",
       empty_bill},
      {"payment by position",
       R"({"isf":"","invoice_number":"F","products":[],"payments":[["V",250]]})", with_payment},
      {"nulls for optionals",
       R"({"isf":"","invoice_number":"F","vt":null,"products":[],"payments":[],"psvb":null})",
       empty_bill},
      {"escaped key", R"({"i\u0073f":"I","invoice_number":"F","products":[],"payments":[]})",
       with_vt},
      {"unknown keys, repeated, any value",
       R"({"x":{"a":[1,{"b":null}]},"x":[],"Isf":5,"isf":"I","invoice_number":"F",)"
       R"("products":[],"payments":[],"zz":"\u00e9"})",
       with_vt},
      {"19 positional elements", POSITIONAL_18 + ",[]]",
       BillInput{.isf = "I", .invoice_number = "N"}},
  };
  for (const auto &c : cases) {
    auto text_bill = read_bill_input(c.text);
    ASSERT_TRUE(text_bill) << c.name << ": " << text_bill.error().message;
    EXPECT_EQ(*text_bill, c.want) << c.name;
    auto value_bill = read_buffered(c.text);
    ASSERT_TRUE(value_bill) << c.name << ": " << value_bill.error();
    EXPECT_EQ(*value_bill, c.want) << c.name;
  }
}

// read_bill_input reads one value and ignores what follows. Extra words, an unmatched brace, the
// start of another object and a non-UTF-8 byte all pass, and the leading newline and space are
// skipped.
TEST(BillInput, ReadsOneValueAndLeavesWhatFollows) {
  const std::string bill = R"({"isf":"I","invoice_number":"F","products":[],"payments":[]})";
  for (const std::string tail : {" trailing", "}", "{\"isf\":", "\xff"}) {
    auto read = read_bill_input("\n " + bill + tail);
    ASSERT_TRUE(read) << tail << ": " << read.error().message;
    EXPECT_EQ(read->isf, "I");
  }
}

// The same faulty bills on both paths. `buffered` is the text of the parsed-value path when
// it is not the text path's message without its place.
TEST(BillInput, FailsAlikeOnBothPaths) {
  // Per case, want is the text path's message, path names the failing value ("" for the bill
  // itself, "[9]" for a positional index), and syntax tells a syntax fault from a type or length
  // fault.
  struct Case {
    std::string text;
    std::string want;
    std::string path;
    // Left empty, the buffered path must give want without its place.
    std::string buffered = {};
    bool syntax = false;
  };
  const std::string MINIMAL_HEAD = R"({"isf":"A","invoice_number":"B",)";
  const std::string PRODUCT = R"({"label":"L","tax":"A","price":1})";
  // The place is the line and column of the last byte read. For example, in {"isf":5} the 5 is the
  // eighth byte, and a missing field is reported at the closing brace, byte 11 of {"isf":"A"}. A
  // wrongly typed field fails before any missing one is noticed. As these cases show, the missing
  // field reported is the first absent required field in isf, invoice_number, products, payments
  // order.
  const Case cases[] = {
      {R"({"isf":"A"})", "missing field `invoice_number` at line 1 column 11", ""},
      {R"({"isf":5})", "invalid type: integer `5`, expected a string at line 1 column 8", "isf"},
      {R"({"vt":null,"vt":"FV"})", "duplicate field `vt` at line 1 column 15", ""},
      {R"({"vt":"A" ,"vt" :"FV"})", "duplicate field `vt` at line 1 column 16", ""},
      {"[]", "invalid length 0, expected struct BillInput with 20 elements at line 1 column 2", ""},
      {R"({"invoice_number":"F1","products":[],"payments":[]})",
       "missing field `isf` at line 1 column 51", ""},
      {R"({"products":[]})", "missing field `isf` at line 1 column 15", ""},
      {MINIMAL_HEAD + R"("products":[]})", "missing field `payments` at line 1 column 46", ""},
      {MINIMAL_HEAD + R"("Products":[],"payments":[]})",
       "missing field `products` at line 1 column 60", ""},
      {"{\"isf\":\"A\",\n\"isf\":\"B\"}", "duplicate field `isf` at line 2 column 5", ""},
      {R"({"isf":null})", "invalid type: null, expected a string at line 1 column 11", "isf"},
      {R"({"isf":12})", "invalid type: integer `12`, expected a string at line 1 column 9", "isf"},
      {R"({"isf":-0})", "invalid type: integer `0`, expected a string at line 1 column 9", "isf"},
      {R"({"isf":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 10", "isf"},
      {R"({"isf":true})", "invalid type: boolean `true`, expected a string at line 1 column 11",
       "isf"},
      {R"({"isf":["A"]})", "invalid type: sequence, expected a string at line 1 column 7", "isf"},
      {R"({"i\u0073f":5})", "invalid type: integer `5`, expected a string at line 1 column 13",
       "isf"},
      {R"({"supplementary_info":null})",
       "invalid type: null, expected a sequence at line 1 column 26", "supplementary_info"},
      {R"({"products":{}})", "invalid type: map, expected a sequence at line 1 column 12",
       "products"},
      {R"({"products":["p"]})",
       "invalid type: string \"p\", expected struct ProductInput at line 1 column 16",
       "products[0]"},
      {R"({"products":[{"price":"100"}]})",
       "invalid type: string \"100\", expected f64 at line 1 column 27", "products[0].price"},
      {R"({"products":[{"price":true}]})",
       "invalid type: boolean `true`, expected f64 at line 1 column 26", "products[0].price"},
      {R"({"products":[{"price":[1]}]})",
       "invalid type: sequence, expected f64 at line 1 column 22", "products[0].price"},
      {R"({"products":[{"price":"a\"b\\c\nd\te\rf"}]})",
       R"(invalid type: string "a\"b\\c\nd\te\rf", expected f64 at line 1 column 40)",
       "products[0].price"},
      {R"({"products":[{"specific_tax_rate":18}]})",
       "invalid type: integer `18`, expected a string at line 1 column 36",
       "products[0].specific_tax_rate"},
      {R"({"products":[{"specific_tax_total":"3"}]})",
       "invalid type: string \"3\", expected f64 at line 1 column 38",
       "products[0].specific_tax_total"},
      {R"({"products":[{"label":"L"}]})", "missing field `tax` at line 1 column 26", "products[0]"},
      {R"({"products":[{"label":"L","label":"M"}]})", "duplicate field `label` at line 1 column 33",
       "products[0]"},
      {MINIMAL_HEAD + R"("products":[)" + PRODUCT + R"(,{"label":"L","tax":"A","price":"x"}]})",
       "invalid type: string \"x\", expected f64 at line 1 column 112", "products[1].price"},
      {R"({"products":[["L",null,"A"]]})",
       "invalid length 3, expected struct ProductInput with 11 elements at line 1 column 27",
       "products[0]"},
      {R"({"products":[["L",null,"A",1,null,null,null,null,null,null,null,"surplus"]]})",
       "trailing characters at line 1 column 65", "products[0]",
       "invalid length 12, expected 11 elements in sequence", true},
      {R"({"payments":[["V"]]})",
       "invalid length 1, expected struct PaymentInput with 2 elements at line 1 column 18",
       "payments[0]"},
      {R"({"payments":[5]})",
       "invalid type: integer `5`, expected struct PaymentInput at line 1 column 14",
       "payments[0]"},
      {R"({"payments":[{"mode":"V"}]})", "missing field `amount` at line 1 column 25",
       "payments[0]"},
      {R"({"supplementary_info":[{"content":"c"}]})", "missing field `lid` at line 1 column 38",
       "supplementary_info[0]"},
      {R"({"supplementary_info":[[]]})",
       "invalid length 0, expected struct AdditionalInfoEntryInput with 2 elements at line 1 "
       "column 25",
       "supplementary_info[0]"},
      {POSITIONAL_18 + "]",
       "invalid length 18, expected struct BillInput with 20 elements at line 1 column 87", ""},
      {POSITIONAL_18 + ",[],[],[]]", "trailing characters at line 1 column 94", "",
       "invalid length 21, expected 20 elements in sequence", true},
      {"[" + nulls(9) + "5]", "invalid type: integer `5`, expected a string at line 1 column 47",
       "[9]"},
      {R"("bill")", "invalid type: string \"bill\", expected struct BillInput at line 1 column 6",
       ""},
      {"  7", "invalid type: integer `7`, expected struct BillInput at line 1 column 3", ""},
      {"null", "invalid type: null, expected struct BillInput at line 1 column 4", ""},
  };
  // Only the text path knows a place, a path and a syntax flag. The buffered path is checked on
  // its message alone.
  for (const auto &c : cases) {
    auto text_bill = read_bill_input(c.text);
    ASSERT_FALSE(text_bill) << c.text;
    EXPECT_EQ(text_bill.error().message, c.want) << c.text;
    EXPECT_EQ(text_bill.error().path, c.path) << c.text;
    EXPECT_EQ(text_bill.error().syntax, c.syntax) << c.text;
    auto value_bill = read_buffered(c.text);
    ASSERT_FALSE(value_bill) << c.text;
    // When an array has too many elements, the two paths differ. The text path stops after the
    // last expected element and meets a comma instead of ']', which is a syntax fault. The
    // buffered path sees the whole array and reports its length.
    EXPECT_EQ(value_bill.error(), c.buffered.empty() ? without_place(c.want) : c.buffered)
        << c.text;
  }
}

TEST(BillInput, TrailingCommaAfterTheLastPositionalElement) {
  // POSITIONAL_18 is 86 bytes, and ",[],[]," brings this to 93, so the ']' at column 94 is the
  // fault: the same column where twenty-one elements give trailing characters.
  auto bill = read_bill_input(POSITIONAL_18 + ",[],[],]");
  ASSERT_FALSE(bill);
  EXPECT_EQ(bill.error().message, "trailing comma at line 1 column 94");
  EXPECT_TRUE(bill.error().syntax);
}

// An unknown value 500 levels deep is skipped and the bill still reads.
TEST(BillInput, SkipsDeepUnknownValuesAndRefusesHugeOnes) {
  const std::string deep(500, '[');
  const std::string body = R"({"x":)" + deep + std::string(500, ']') +
                           R"(,"isf":"I","invoice_number":"F","products":[],"payments":[]})";
  auto bill = read_bill_input(body);
  ASSERT_TRUE(bill) << bill.error().message;
  EXPECT_EQ(bill->isf, "I");

  constexpr std::size_t TWO_MIB = 2 * 1024 * 1024;
  // As a bill, this text is a sequence whose first element, isf, is already a sequence. The read
  // therefore fails with a type fault at path [0] rather than with a syntax fault.
  auto brackets = read_bill_input(std::string(TWO_MIB, '['));
  ASSERT_FALSE(brackets);
  EXPECT_EQ(brackets.error().message,
            "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(brackets.error().path, "[0]");

  std::string keys;
  // Adds five bytes per pass and stops before passing 2 MiB. Each unknown key's value opens the
  // next object until the text ends, which gives a syntax fault at the last column.
  while (keys.size() + 5 <= TWO_MIB)
    keys += R"({"a":)";
  auto nested = read_bill_input(keys);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message,
            "EOF while parsing a value at line 1 column " + std::to_string(keys.size()));
  EXPECT_TRUE(nested.error().syntax);
}

TEST(BillInput, ReadsListsOnTheirOwn) {
  // A payment list may mix keyed and positional items. The reader stops right after the list's
  // ']', so the space before "tail" is left unread.
  json::TextReader reader(R"( [{"mode":"V","amount":1},["E",2.5]] tail)");
  auto payments = read_payment_input(reader);
  ASSERT_TRUE(payments) << payments.error().message;
  EXPECT_EQ(*payments, (std::vector<PaymentInput>{{"V", 1.0}, {"E", 2.5}}));
  EXPECT_EQ(reader.text().substr(reader.offset()), " tail");

  // The buffered list readers give no place. A string is not a product, and null is not a list of
  // entries.
  auto products = read_product_input_buffered(json::ParsedValue::Array{std::string("x")});
  ASSERT_FALSE(products);
  EXPECT_EQ(products.error(), "invalid type: string \"x\", expected struct ProductInput");
  auto entries = read_additional_info_entry_buffered(json::ParsedValue(nullptr));
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), "invalid type: null, expected a sequence");
}

} // namespace
} // namespace tarvelo
