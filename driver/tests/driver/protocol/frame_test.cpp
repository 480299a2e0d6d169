/*
 * Checks request framing: SOH, a length byte of 0x24 plus the data length kept to one byte,
 * sequence, command, the data unchanged, 0x05, four check characters and 0x03. The check is the
 * 16-bit sum of the bytes from the length through 0x05, each nibble written as 0x30 plus its
 * value.
 */
#include "driver/protocol/frame.hpp"

#include "answer_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarvelo::mcf {
namespace {

using testing::bytes;

// E.g. 0x24+0x20+0xC1+0x05 = 0x010A, written 0x30 0x31 0x30 0x3A.
TEST(RequestFrame, InfoAndHeaderLineRequestsAreTheseBytes) {
  EXPECT_EQ(build_request_frame(0x20, 0xC1, ""),
            bytes({0x01, 0x24, 0x20, 0xC1, 0x05, 0x30, 0x31, 0x30, 0x3A, 0x03}));
  EXPECT_EQ(build_request_frame(0x21, 0x2B, "I0"),
            bytes({0x01, 0x26, 0x21, 0x2B, 0x49, 0x30, 0x05, 0x30, 0x30, 0x3F, 0x30, 0x03}));
}

// 219 bytes bring the length byte to 0xFF and the frame to 229 bytes; one more wraps it to 0x00.
TEST(RequestFrame, LengthByteWrapsAndDataGoesOutUnchanged) {
  const std::string long_data(219, 'x');
  const std::string at_limit = build_request_frame(0x20, 0x30, long_data);
  EXPECT_EQ(at_limit.size(), 229u);
  EXPECT_EQ(static_cast<std::uint8_t>(at_limit[1]), 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(build_request_frame(0x20, 0x30, long_data + "x")[1]), 0x00);
  // The frame layer escapes nothing; that is the caller's business.
  EXPECT_EQ(build_request_frame(0x20, 0x30, "a,b&").substr(4, 4), "a,b&");
}

TEST(Bcc, SumWrapsAtSixteenBitsAndNibblesUseColonToQuestionMark) {
  EXPECT_EQ(bcc_sum(""), 0);
  EXPECT_EQ(bcc_sum(std::string(258, '\xFF')), static_cast<std::uint16_t>(258 * 0xFF));
  EXPECT_EQ(bcc_sum(std::string(300, '\xFF')), static_cast<std::uint16_t>(300 * 0xFF % 65536));
  struct Case {
    std::uint16_t sum;
    std::string_view text;
  } cases[] = {
      {0x010A, "010:"}, {0x0000, "0000"}, {0xFFFF, "????"}, {0xABCD, ":;<="}, {0x9E00, "9>00"}};
  for (const auto &c : cases) {
    std::string out;
    append_bcc(out, c.sum);
    EXPECT_EQ(out, c.text) << std::hex << c.sum;
  }
}
} // namespace
} // namespace tarvelo::mcf
