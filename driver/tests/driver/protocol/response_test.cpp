/*
 * Checks parse_response on frames built by answer_frame. A good answer gives the data unescaped,
 * the six status bytes, the sequence and the command. A broken one gives a Serial error whose text
 * names the check that failed. It also checks describe_utf8_fault, which describes a UTF-8 fault
 * by its length and index, or gives none.
 */
#include "driver/protocol/response.hpp"

#include "answer_frames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvelo::mcf {
namespace {

using testing::answer_frame;
using testing::bytes;

// ^x2c; comes back as a comma and ^amp; as &.
TEST(ParseResponse, DecodesAGoodAnswer) {
  const std::array<std::uint8_t, 6> status{1, 2, 3, 0x80, 0xFE, 0x16};
  auto parsed = parse_response(answer_frame(0x7A, 0xC1, "NIM^x2c;A^amp;B", status));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->data, "NIM,A&B");
  EXPECT_EQ(parsed->status, status);
  EXPECT_EQ(parsed->seq, 0x7A);
  EXPECT_EQ(parsed->cmd, 0xC1);

  auto empty = parse_response(answer_frame(0x20, 0x30, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");
  // Text outside ASCII passes through as it is.
  EXPECT_EQ(parse_response(answer_frame(0x20, 0x30, "Société ✓"))->data, "Société ✓");
}

// A well-formed answer with one byte replaced.
std::string with_byte(std::string frame, std::size_t index, int value) {
  frame[index] = static_cast<char>(value);
  return frame;
}

// In the "OK" frame SOH is at 0, the data at 4 and 5, BRK at 6, the status at 7 to 12, AMB at 13
// and the check at 14 to 17. BRK is sought from index 4 and never as the last byte. After it, six
// status bytes, AMB and four check characters must fit.
TEST(ParseResponse, ReportsTheFirstFailedCheck) {
  const std::string two = answer_frame(0x20, 0x30, "OK"); // BRK at 6, AMB at 13, BCC at 14
  const std::string data_ff = answer_frame(0x20, 0x30, "ab\xFF");
  std::string bad_bcc = two;
  bad_bcc[14] = '9';
  struct Case {
    const char *name;
    std::string frame;
    std::string_view want;
  } cases[] = {
      {"13 bytes", std::string(13, '\x01'), "Trame trop courte : 13 octets (min 14)"},
      {"empty", "", "Trame trop courte : 0 octets (min 14)"},
      {"no SOH", with_byte(two, 0, 0x16), "SOH attendu, reçu : 0x16"},
      {"no BRK", bytes({1, 0x24, 0x20, 0x30, 0x04 - 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 3}),
       "BRK (0x04) introuvable dans la trame"},
      // 0x04 before index 4 and as the last byte are not BRK.
      {"BRK only at ends", bytes({1, 4, 4, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 4}),
       "BRK (0x04) introuvable dans la trame"},
      {"status cut", bytes({1, 0x24, 0x20, 0x30, 'a', 'b', 'c', 4, 1, 2, 3, 4, 5, 6, 5, 3}),
       "Trame trop courte pour le bloc statut + BCC"},
      {"no AMB", with_byte(two, 13, 0x06), "AMB (0x05) attendu en position 13, reçu 0x06"},
      {"BCC", bad_bcc, "BCC invalide : attendu 0x0"},
      {"utf-8", data_ff, "Données DATA non-UTF8 : invalid utf-8 sequence of 1 bytes from index 2"},
      {"utf-8 cut", answer_frame(0x20, 0x30, "\xC3"),
       "Données DATA non-UTF8 : incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto &c : cases) {
    auto parsed = parse_response(c.frame);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serial) << c.name;
    EXPECT_TRUE(parsed.error().text().starts_with(c.want))
        << c.name << ": " << parsed.error().text();
  }
}

// With empty data the check covers bytes 1 to 11, from the length through AMB, and sits at 12 to
// 15. The message gives the computed sum, then the received one, each as four upper-case hex
// digits.
TEST(ParseResponse, BccTextNamesComputedThenReceived) {
  std::string frame = answer_frame(0x20, 0x30, "");
  const std::uint16_t sum = bcc_sum(std::string_view(frame).substr(1, 11));
  frame.replace(12, 4, "0123");
  auto parsed = parse_response(frame);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(),
            fmt::format("BCC invalide : attendu 0x{:04X}, reçu 0x0123", sum));
}

// The length byte is set to 0 and text follows the frame. The check is recomputed over the changed
// bytes, whose first 13 end with AMB, so parsing still succeeds.
TEST(ParseResponse, OnlyTheCoveredBytesAreChecked) {
  // LEN, SEQ/CMD against the request, and whatever follows the check sum are not examined.
  std::string frame = answer_frame(0x20, 0x30, "x") + "trailing";
  frame[1] = 0x00;
  std::string fixed = frame.substr(0, 13);
  append_bcc(fixed, bcc_sum(std::string_view(fixed).substr(1)));
  fixed += frame.substr(17);
  auto parsed = parse_response(fixed);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->data, "x");
}

// An invalid run counts the longest prefix that could still begin a valid sequence: E2 9C before y
// counts 2, and F0 9F 98 before z counts 3. Overlong, surrogate and out-of-range forms count 1,
// because their second byte is already out of range. A valid prefix cut off by the end is
// incomplete.
TEST(Utf8Fault, FollowsTheMaximalSubpartRule) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> want;
  } cases[] = {
      {"plain ascii", std::nullopt},
      {"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // > U+10FFFF
      {"x\xE2\x9Cy", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x9C", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
      // A lead byte that cannot continue is invalid, not incomplete, even at the end.
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto &c : cases) {
    auto fault = describe_utf8_fault(c.input);
    if (c.want)
      EXPECT_EQ(fault, std::string(*c.want)) << ::testing::PrintToString(c.input);
    else
      EXPECT_EQ(fault, std::nullopt) << ::testing::PrintToString(c.input);
  }
}
} // namespace
} // namespace tarvelo::mcf
