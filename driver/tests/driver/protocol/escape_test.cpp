#include "driver/protocol/escape.hpp"

#include <gtest/gtest.h>

namespace tarvelo::mcf {
namespace {

TEST(Escape, RoundTripsAndKeepsTheOrderOfReplacements) {
  struct Case {
    std::string_view plain;
    std::string_view escaped;
  } cases[] = {
      {"A&B, <C>", "A^amp;B^x2c; ^lt;C^gt;"},
      {"line\nbreak\r\n", "line^xa;break^xd;^xa;"},
      {"", ""},
      {"nothing to do ^ ;", "nothing to do ^ ;"},
      {"&&,,", "^amp;^amp;^x2c;^x2c;"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(escape_field(c.plain), c.escaped);
    EXPECT_EQ(unescape_field(c.escaped), c.plain);
  }
  // "^" is not escaped, so an escape already in a field goes out as it is.
  EXPECT_EQ(escape_field("^lt;"), "^lt;");
  // "^amp;" comes back last.
  EXPECT_EQ(unescape_field("^amp;lt;"), "&lt;");
  EXPECT_EQ(unescape_field("^amp;x2c;"), "&x2c;");
  EXPECT_EQ(unescape_field("^^lt;lt;"), "^<lt;");
}
} // namespace
} // namespace tarvelo::mcf
