/*
 * Checks the number texts used on the MCF line: a fixed two-decimal form, a shortest form written
 * out in full without an exponent, and a strict decimal reader that gives no value for anything it
 * cannot take as a whole.
 */
#include "driver/commands/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tarvelo::mcf {
namespace {

TEST(NumberTexts, TwoDecimalsAndShortestForms) {
  // One value with its expected two-decimal and shortest texts; an empty two-decimal text means
  // only the shortest form is checked.
  struct Case {
    double value;
    std::string two_decimals;
    std::string shortest;
  } cases[] = {
      {0.125, "0.12", "0.125"},
      {0.375, "0.38", "0.375"},
      {2, "2.00", "2"},
      {0.5, "0.50", "0.5"},
      {2.25, "2.25", "2.25"},
      {0.0000001, "0.00", "0.0000001"},
      {-0.001, "-0.00", "-0.001"},
      {1e21, "1000000000000000000000.00", "1000000000000000000000"},
      {123456.789, "123456.79", "123456.789"},
      {5e-324, "0.00", "0." + std::string(323, '0') + "5"},
      {1e300, std::string(), "1" + std::string(300, '0')},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties, and they become 0.12 and 0.38: the
  // tie goes to the even digit. -0.001 keeps its sign as -0.00, and 5e-324 is written with all 323
  // zeros.
  for (const auto &c : cases) {
    // 1e300 has an empty two-decimal text, so only its shortest form is checked.
    if (!c.two_decimals.empty()) {
      EXPECT_EQ(format_two_decimals(c.value), c.two_decimals) << c.shortest;
    }
    EXPECT_EQ(format_shortest(c.value), c.shortest) << c.two_decimals;
  }
}

TEST(NumberTexts, ReadDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"18.00", 18},      {"-2", -2},         {"+2", 2},       {"5.", 5},        {".5", 0.5},
      {"1e3", 1000},      {"1E+3", 1000},     {"1e-3", 0.001}, {"inf", inf},     {"-INF", -inf},
      {"Infinity", inf},  {"+infinity", inf}, {"1e400", inf},  {"-1e400", -inf}, {"1e-400", 0},
      {"0.0001e-330", 0}, {"", {}},           {".", {}},       {"e5", {}},       {"1e", {}},
      {"1e+", {}},        {" 1", {}},         {"1 ", {}},      {"0x10", {}},     {"nan(1)", {}},
      {"1,5", {}},        {"++1", {}},        {"infinit", {}}, {"1.2.3", {}},    {"-", {}},
  };
  // Each accepted form must give the value exactly; a rejected one gives an empty optional.
  // Leading or trailing spaces, hex, a comma, a doubled sign, a cut-off word and a NaN payload are
  // rejected, while overflow gives infinity and underflow gives zero.
  for (const auto &c : cases)
    EXPECT_EQ(read_decimal(c.text), c.want) << c.text;
  // NaN is checked on its own because NaN never compares equal, so an equality check on the
  // optional would fail even for a correct read.
  for (const char *text : {"nan", "NaN", "-nan", "+NAN"}) {
    auto value = read_decimal(text);
    ASSERT_TRUE(value) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
}

} // namespace
} // namespace tarvelo::mcf
