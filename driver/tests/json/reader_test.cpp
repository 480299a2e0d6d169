// The text reader on its own: syntax faults with their places, the names of found values,
// nesting without native recursion.

#include "json/bill_input.hpp"
#include "json/found.hpp"
#include "json/reader.hpp"
#include "repeated.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvelo::json {
namespace {

// Syntax faults, each inside the value of an unknown key unless it is about the bill
// object itself: a fault anywhere in the text ends the reading.
TEST(JsonReader, ReportsEverySyntaxFaultWithItsPlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
      {R"({"x":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":tru)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x":-)", "EOF while parsing a value at line 1 column 6"},
      {R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":1e)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x" 1})", "expected `:` at line 1 column 6"},
      {"{\n\"x\" 1}", "expected `:` at line 2 column 5"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":fals0})", "expected ident at line 1 column 10"},
      {R"({"x":@})", "expected value at line 1 column 6"},
      {R"({"x":[}])", "expected value at line 1 column 7"},
      {R"({"x":[,1]})", "expected value at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"x":{"a":1,2}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-a})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1e+})", "invalid number at line 1 column 9"},
      {R"({"x":.5})", "expected value at line 1 column 6"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      {R"({"x":1e400})", "number out of range at line 1 column 10"},
      {R"({"x":-1e400})", "number out of range at line 1 column 11"},
      // 1 followed by 320 zeros: the place is the number's last digit.
      {"{\"x\":1" + std::string(320, '0') + "}", "number out of range at line 1 column 326"},
      // The exponent overflows its counter at the tenth digit.
      {R"({"x":1e99999999999})", "number out of range at line 1 column 17"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\uZZZZ"})", "invalid escape at line 1 column 9"},
      {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"},
      {R"({"x":"\)", "EOF while parsing a string at line 1 column 7"},
      {R"({"x":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"x":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"x":"\uD800x"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"x":"\uD800\n"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"x":"\uD800)", "EOF while parsing a string at line 1 column 12"},
      {"{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"x\":\"\x80\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"x\":\"\xc3(\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"x\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 7"},     // overlong
      {"{\"x\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 8"}, // surrogate
      {"{\"x\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"x\":\"\xe2\x82", "EOF while parsing a string at line 1 column 8"},
      // In a key, and in a known field.
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
      {R"({"isf":"\x"})", "invalid escape at line 1 column 10"},
      {R"({"products":[{"price":1.e5}]})", "invalid number at line 1 column 25"},
  };
  // Every case must also be flagged as syntax, which keeps these faults apart from type and length
  // faults.
  for (const auto &c : cases) {
    auto bill = read_bill_input(c.text);
    ASSERT_FALSE(bill) << c.text;
    EXPECT_EQ(bill.error().message, c.want) << c.text;
    EXPECT_TRUE(bill.error().syntax) << c.text;
  }
}

TEST(JsonReader, DecodesStringsAndKeepsNumberKinds) {
  const std::string text =
      R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000é✓","u":18446744073709551615,)"
      R"("i":-9223372036854775808,"big":18446744073709551616,"z":-0,"f":1.5e3,)"
      R"("t":true,"n":null,"a":[[],{}],"d":{"k":1,"k":2}})";
  TextReader reader(text);
  auto value = reader.parse_value();
  ASSERT_TRUE(value) << value.error().message;
  // expect_end confirms that the value used up the whole text.
  ASSERT_TRUE(reader.expect_end());
  const auto &m = *value->get<ParsedValue::Members>();
  ASSERT_EQ(m.size(), 10u);
  // The NUL is appended on its own, because a literal would end at it.
  EXPECT_EQ(m[0].second, ParsedValue(std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80") +
                                     std::string(1, '\0') + "é✓"));
  EXPECT_EQ(m[1].second, ParsedValue(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(m[2].second, ParsedValue(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(m[3].second, ParsedValue(18446744073709551616.0));
  EXPECT_EQ(m[4].second, ParsedValue(std::uint64_t{0}));
  EXPECT_EQ(m[5].second, ParsedValue(1500.0));
  EXPECT_EQ(m[6].second, ParsedValue(true));
  EXPECT_EQ(m[7].second, ParsedValue(nullptr));
  EXPECT_EQ(m[8].second,
            ParsedValue(ParsedValue::Array{ParsedValue::Array{}, ParsedValue::Members{}}));
  // Duplicate members are kept, in order.
  EXPECT_EQ(m[9].second,
            ParsedValue(ParsedValue::Members{{"k", std::uint64_t{1}}, {"k", std::uint64_t{2}}}));
}

TEST(JsonReader, NamesFoundValues) {
  struct Case {
    std::string number;
    std::string want;
  };
  // Integers are written in decimal, and doubles with the shortest digits that read back the same.
  // A whole double gets ".0", and the exponent form is used from 1e16 up and below 1e-5: 1e15 is
  // written out in full while 1e16 is not, and 0.00001 is written plainly while 0.000001 becomes
  // 1e-6. 1e-400 quietly becomes 0.0, unlike 1e400, which is out of range.
  const Case cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"-0", "integer `0`"},
      {"-0.0", "floating point `-0.0`"},
      {"-0e3", "floating point `-0.0`"},
      {"1.5", "floating point `1.5`"},
      {"1E2", "floating point `100.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-400", "floating point `0.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"123456.789e3", "floating point `123456789.0`"},
      {"0.001", "floating point `0.001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1.25e-7", "floating point `1.25e-7`"},
      {"5e-324", "floating point `5e-324`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
  };
  for (const auto &c : cases) {
    TextReader reader(c.number);
    auto number = reader.read_number();
    ASSERT_TRUE(number) << c.number << ": " << number.error().message;
    EXPECT_EQ(found_number(*number), c.want) << c.number;
  }
  // Shortest round-trip digits show the binary error here, as seventeen significant digits.
  EXPECT_EQ(format_float(0.1 + 0.2), "0.30000000000000004");
  // Quotes, backslashes, \n, \r and \t keep their short escapes.
  EXPECT_EQ(found_string("a\"b\\c\nd\re\tf"), R"(string "a\"b\\c\nd\re\tf")");
  EXPECT_EQ(found_string(std::string("\x01\x7f\0é", 5)), R"(string "\u{1}\u{7f}\0é")");
  EXPECT_EQ(found_value(ParsedValue(ParsedValue::Array{})), "sequence");
  EXPECT_EQ(found_value(ParsedValue(ParsedValue::Members{})), "map");
  EXPECT_EQ(found_value(ParsedValue(false)), "boolean `false`");
  EXPECT_EQ(found_value(ParsedValue(nullptr)), "null");
}

using tarvelo::testing::repeated;

constexpr std::size_t TWO_MIB = 2 * 1024 * 1024;

TEST(JsonReader, SkipsAndRefusesDeepNestingWithoutRecursion) {
  // Skipped values nest without limit.
  const std::string deep = repeated("[{\"a\":", 20000) + "1" + repeated("}]", 20000);
  TextReader skipping(deep);
  EXPECT_TRUE(skipping.skip_value());
  EXPECT_EQ(skipping.offset(), deep.size());

  // An unclosed body of 2 MiB is refused at its end.
  const std::string brackets(TWO_MIB, '[');
  TextReader open_brackets(brackets);
  auto skipped = open_brackets.skip_value();
  ASSERT_FALSE(skipped);
  // The place is the byte count of the text, since skipping walks every bracket to the end.
  EXPECT_EQ(skipped.error().message,
            "EOF while parsing a list at line 1 column " + std::to_string(TWO_MIB));

  // Parsed values stop at the depth limit, on the opening bracket of the level too many.
  TextReader limited(brackets, 127);
  auto parsed = limited.parse_value();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "recursion limit exceeded at line 1 column 128");
  const std::string deepest = repeated("[", 127) + repeated("]", 127);
  TextReader at_limit(deepest, 127);
  EXPECT_TRUE(at_limit.parse_value());
}

TEST(JsonReader, SkippingAndParsingFailAlike) {
  // One walk does both: the same text fails with the same text at the same place, or both
  // end on the same byte.
  const std::string texts[] = {
      R"([1,{"a":[true,null,"x\u00e9"]},-0.5e2] tail)",
      R"({"a":1,"a":{}})",
      "",
      " ",
      "[1,]",
      "[1 2]",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({1:2})",
      R"({"a":1 "b":2})",
      "[tru]",
      "[01]",
      R"(["\x"])",
      "[\"a\x01\"]",
      R"(["\ud800"])",
      "[[[[",
      R"({"a":)",
      "}",
  };
  // On success the two readers must stop at the same offset, and on failure the whole errors must
  // be equal.
  for (const std::string &text : texts) {
    TextReader skipping(text);
    TextReader parsing(text);
    const auto skipped = skipping.skip_value();
    const auto parsed = parsing.parse_value();
    ASSERT_EQ(bool(skipped), bool(parsed)) << text;
    if (skipped)
      EXPECT_EQ(skipping.offset(), parsing.offset()) << text;
    else
      EXPECT_EQ(skipped.error(), parsed.error()) << text;
  }
}

// The fault lies inside the skipped value of key x. The path names x, the bill-level key being
// read, and nothing deeper within that value.
TEST(JsonReader, PathNamesTheValueBeingRead) {
  auto bill = read_bill_input(R"({"x":{"a":[1,2}}})");
  ASSERT_FALSE(bill);
  EXPECT_EQ(bill.error().message, "expected `,` or `]` at line 1 column 15");
  EXPECT_EQ(bill.error().path, "x");
}

} // namespace
} // namespace tarvelo::json
