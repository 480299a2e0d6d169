/*
 * Tests FrameMeter, which is fed the raw bytes a WebSocket client receives, starting with the
 * server's HTTP answer, and names the first frame or reassembled message longer than its limits.
 * Helpers build unmasked server frames in each of the three length forms. Every stream is fed both
 * whole and one byte at a time, so the verdict must not depend on how reads split a header.
 */
#include "ws_client/session_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvelo::cloud {
namespace {

using Bytes = std::vector<unsigned char>;

// A 101 answer: only after such an answer does the meter read frames, as the 401 case shows.
const std::string SWITCHING = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n";

// A server frame header (unmasked) with the given first byte and payload length.
Bytes frame_header(unsigned char first, std::uint64_t length) {
  Bytes out{first};
  // The three length forms are a single byte below 126; 126 followed by two big-endian bytes up to
  // 65535; and 127 followed by eight big-endian bytes. For example, 1<<40 gives 127, 00, 00, 01,
  // 00, 00, 00, 00, 00.
  if (length < 126) {
    out.push_back(static_cast<unsigned char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<unsigned char>(length >> shift));
  }
  return out;
}

Bytes frame(unsigned char first, std::uint64_t length) {
  const Bytes header = frame_header(first, length);
  Bytes out(header.size() + length, 'p');
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Bit 0x80 is FIN and the low four bits are the opcode: 1 for text, 0 for continuation, 9 for
// ping.
constexpr unsigned char TEXT_FIN = 0x81, TEXT_MORE = 0x01, CONT_MORE = 0x00, CONT_FIN = 0x80,
                        PING = 0x89;

// Worked sums with limits of 100 and 40: 40+40+30 = 110 is named at the last fragment's header,
// before its payload arrives. 40+40+20 = 100 passes, and the next message counts from zero. Pings
// between fragments add nothing.
TEST(FrameMeter, NamesTheFirstFrameOrMessageOverItsLimit) {
  struct Case {
    const char *name;
    Bytes stream;
    std::optional<std::string> want;
  };
  // Limits: message 100 bytes, frame 40 bytes.
  const Case cases[] = {
      {"small messages", concat({text(SWITCHING), frame(TEXT_FIN, 40), frame(TEXT_FIN, 5)}),
       std::nullopt},
      {"frame over its limit",
       concat({text(SWITCHING), frame(TEXT_FIN, 10), frame_header(TEXT_FIN, 41)}),
       "Message too long: 41 > 40"},
      {"fragments over the message limit",
       concat({text(SWITCHING), frame(TEXT_MORE, 40), frame(CONT_MORE, 40),
               frame_header(CONT_FIN, 30)}),
       "Message too long: 110 > 100"},
      {"fragments up to the limit, then a new message",
       concat({text(SWITCHING), frame(TEXT_MORE, 40), frame(CONT_MORE, 40), frame(CONT_FIN, 20),
               frame(TEXT_FIN, 40)}),
       std::nullopt},
      {"control frames between fragments do not count",
       concat({text(SWITCHING), frame(TEXT_MORE, 40), frame(PING, 30), frame(CONT_MORE, 40),
               frame(PING, 30), frame(CONT_FIN, 20)}),
       std::nullopt},
      {"64-bit length", concat({text(SWITCHING), frame_header(TEXT_FIN, 1ull << 40)}),
       "Message too long: 1099511627776 > 40"},
      {"a refusal's body is not read as frames",
       text("HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\n\x81\x7f\xff"), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: frame headers split across reads are the usual case.
    FrameMeter whole(100, 40);
    whole.feed(c.stream);
    EXPECT_EQ(whole.violation(), c.want);
    FrameMeter bytewise(100, 40);
    for (unsigned char byte : c.stream)
      bytewise.feed({&byte, 1});
    EXPECT_EQ(bytewise.violation(), c.want);
  }
}

TEST(FrameMeter, ProductionLimits) {
  FrameMeter meter;
  meter.feed(concat({text(SWITCHING), frame_header(TEXT_FIN, MAX_FRAME_BYTES + 1)}));
  EXPECT_EQ(meter.violation(), "Message too long: 16777217 > 16777216");
}

} // namespace
} // namespace tarvelo::cloud
