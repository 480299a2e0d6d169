/*
 * Checks the UTF-8 helpers against hand-built byte strings. is_utf8 is checked on whole texts,
 * first_invalid_utf8 on where a broken text goes wrong, and trim_white_space on what it strips
 * from each end. The byte-at-a-time Utf8Checker is fed each text of a table and must reach the
 * same verdict as is_utf8. Each table entry names the edge it guards, such as overlong forms,
 * surrogates, code points past U+10FFFF and sequences cut short.
 */
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvelo::text {
namespace {

// Each case pairs a text with whether is_utf8 accepts it. The refused ones cover a stray
// continuation byte, a lead byte with nothing after it, an overlong form, a surrogate, a code
// point past U+10FFFF and a five-byte lead.
TEST(Utf8, Validity) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"é═😀", true},
      {"\x80", false},
      {"\xc3", false},             // cut short
      {"\xc0\xaf", false},         // overlong
      {"\xed\xa0\x80", false},     // surrogate
      {"\xf4\x90\x80\x80", false}, // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
  };
  // PrintToString shows the raw bytes escaped, so a failing invalid case is readable in the
  // output.
  for (const auto &c : cases)
    EXPECT_EQ(is_utf8(c.text), c.want) << testing::PrintToString(std::string(c.text));
}

// The embedded NUL text is built with an explicit length of 3, since a plain literal would stop at
// the NUL; it must still count as valid.
TEST(Utf8, RefusesWhatIsNoUtf8) {
  const std::string good[] = {"",
                              "abc",
                              "\xC3\xA9",
                              "\xE2\x82\xAC",
                              "\xF0\x9F\x98\x80",
                              "\xF4\x8F\xBF\xBF",
                              std::string("a\0b", 3)};
  // "\xC3(" has a two-byte lead followed by an ASCII byte, which cannot continue it.
  const std::string bad[] = {"\xFF",
                             "\x80",
                             "\xC3",
                             "\xC0\x80",
                             "\xE0\x80\x80",
                             "\xED\xA0\x80",
                             "\xF4\x90\x80\x80",
                             "\xF0\x9F\x98",
                             "\xC3("};
  for (const auto &text : good)
    EXPECT_TRUE(is_utf8(text)) << text;
  for (const auto &text : bad)
    EXPECT_FALSE(is_utf8(text)) << text;
  // "ab\n" takes bytes 0 to 2, then E2 82 opens a three-byte sequence that 'x' breaks. The offset
  // is 3, where the broken sequence starts, not 5, where 'x' stands.
  EXPECT_EQ(first_invalid_utf8("ab\n\xE2\x82x"), 3u);
}

// A lone 0x85 byte is not U+0085 and stays. U+200B and U+180E are not white space and stay. An
// invalid or cut byte sequence at an end stops the trimming there.
TEST(TrimWhiteSpace, RemovesWhiteSpacePropertyCharactersAtBothEnds) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"  A, B\r\n", "A, B"},
      {"\t\v\f x \x85", "x \x85"},        // a lone byte 0x85 is no character
      {"\xC2\x85x\xC2\xA0", "x"},         // U+0085 and U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"}, // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"}, // U+200B is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                         // nor U+180E
      {" SOCIÉTÉ ", "SOCIÉTÉ"},
      {"\xFF ", "\xFF"},
      {" \xE2\x80", "\xE2\x80"}, // cut sequence at the end stays
      {"   ", ""},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.want) << c.text;
}

// The byte-at-a-time checker of split texts agrees with the whole-text check, and refuses a
// text at the first byte that cannot continue it.
TEST(Utf8Checker, AgreesWithTheWholeTextCheck) {
  // Boundary pairs: ED 9F BF, just below the surrogates, and F4 8F BF BF, the highest code point,
  // are valid. ED A0 80 and F4 90 80 80 just past them are not, and E0 9F 80 is an overlong
  // three-byte form.
  const std::string_view texts[] = {"",
                                    "plain",
                                    "é═😀",
                                    "\x80",
                                    "\xc3",
                                    "\xc0\xaf",
                                    "\xed\xa0\x80",
                                    "\xed\x9f\xbf",
                                    "\xf4\x90\x80\x80",
                                    "\xf4\x8f\xbf\xbf",
                                    "\xe0\x9f\x80",
                                    "\xf8\x88",
                                    "a\xc3("};
  for (const std::string_view text : texts) {
    Utf8Checker checker;
    bool taken = true;
    // Once a byte is refused, taken stays false and && short-circuits, so the checker is never fed
    // a byte after a refusal.
    for (const char byte : text)
      taken = taken && checker.take(static_cast<unsigned char>(byte));
    // Every byte taken is not enough: "\xc3" is taken yet leaves the checker mid-sequence, so
    // at_boundary must also hold.
    EXPECT_EQ(taken && checker.at_boundary(), is_utf8(text))
        << testing::PrintToString(std::string(text));
  }
  // After E2 the checker waits for a continuation byte, so it is not at a boundary and refuses 'x'
  // on the spot.
  Utf8Checker checker;
  EXPECT_TRUE(checker.take(0xE2));
  EXPECT_FALSE(checker.at_boundary());
  EXPECT_FALSE(checker.take('x'));
}

} // namespace
} // namespace tarvelo::text
