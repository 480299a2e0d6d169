#include "ws_client/session_limits.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace tarvelo::cloud {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string SWITCHING = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n";

// A server frame header (unmasked) with the given first byte and payload length.
Bytes frame_header(unsigned char first, std::uint64_t length) {
  Bytes out{first};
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

// A server frame with the given first byte and payload.
Bytes frame_of(unsigned char first, const std::string &payload) {
  return concat({frame_header(first, payload.size()), text(payload)});
}

constexpr unsigned char TEXT_FIN = 0x81, TEXT_MORE = 0x01, CONT_MORE = 0x00, CONT_FIN = 0x80,
                        BINARY_FIN = 0x82, CLOSE = 0x88, PING = 0x89;

using ws_error = boost::beast::websocket::error;

struct GateCase {
  const char *name;
  Bytes before; // let through
  Bytes after;  // held back: the frame that ends the connection, and what follows it
  std::optional<boost::system::error_code> stop;
  std::optional<std::string> violation = std::nullopt;
};

// Fed whole, and one byte at a time (frame headers split across reads are the usual case),
// the gate lets through exactly `before` and names the stop.
void check_gate(const GateCase &c, std::uint64_t max_message, std::uint64_t max_frame) {
  SCOPED_TRACE(c.name);
  const Bytes stream = concat({text(SWITCHING), c.before, c.after});
  const std::size_t want = SWITCHING.size() + c.before.size();
  FrameGate whole(max_message, max_frame);
  EXPECT_EQ(whole.feed(stream), want);
  EXPECT_EQ(whole.stop(), c.stop);
  EXPECT_EQ(whole.violation(), c.violation);
  FrameGate bytewise(max_message, max_frame);
  std::size_t passed = 0;
  for (unsigned char byte : stream)
    passed += bytewise.feed({&byte, 1});
  EXPECT_EQ(passed, want);
  EXPECT_EQ(bytewise.stop(), c.stop);
  EXPECT_EQ(bytewise.violation(), c.violation);
}

TEST(FrameGate, StopsAtTheFirstFrameOrMessageOverItsLimit) {
  // Limits: message 100 bytes, frame 40 bytes.
  const GateCase cases[] = {
      {"small messages", concat({frame(TEXT_FIN, 40), frame(TEXT_FIN, 5)}), {}, std::nullopt},
      {"frame over its limit", frame(TEXT_FIN, 10), frame_header(TEXT_FIN, 41), space_limit_error(),
       "Message too long: 41 > 40"},
      {"fragments over the message limit", concat({frame(TEXT_MORE, 40), frame(CONT_MORE, 40)}),
       frame_header(CONT_FIN, 30), space_limit_error(), "Message too long: 110 > 100"},
      {"fragments up to the limit, then a new message",
       concat(
           {frame(TEXT_MORE, 40), frame(CONT_MORE, 40), frame(CONT_FIN, 20), frame(TEXT_FIN, 40)}),
       {},
       std::nullopt},
      {"control frames between fragments do not count",
       concat({frame(TEXT_MORE, 40), frame(PING, 30), frame(CONT_MORE, 40), frame(PING, 30),
               frame(CONT_FIN, 20)}),
       {},
       std::nullopt},
      {"64-bit length",
       {},
       frame_header(TEXT_FIN, 1ull << 40),
       space_limit_error(),
       "Message too long: 1099511627776 > 40"},
  };
  for (const GateCase &c : cases)
    check_gate(c, 100, 40);
}

TEST(FrameGate, StopsAtACloseOrABrokenFrame) {
  const Bytes message = frame_of(TEXT_FIN, R"({"type":"CHECK"})");
  const GateCase cases[] = {
      {"close", message, concat({frame_of(CLOSE, "\x03\xe8"), message}), ws_error::closed},
      {"close without a code", message, frame_of(CLOSE, ""), ws_error::closed},
      {"close with a code and reason not looked at",
       {},
       frame_of(CLOSE, std::string("\x00\x01\xff", 3)),
       ws_error::closed},
      {"masked frame",
       message,
       {0x81, 0x85, 1, 2, 3, 4, 'h', 'e', 'l', 'l', 'o'},
       ws_error::bad_masked_frame},
      {"masked close", message, {0x88, 0x80, 1, 2, 3, 4}, ws_error::bad_masked_frame},
      {"RSV1", message, frame_of(0xC1, "x"), ws_error::bad_reserved_bits},
      {"RSV2", message, frame_of(0xA1, "x"), ws_error::bad_reserved_bits},
      {"RSV3 on a ping", message, frame_of(0x99, "x"), ws_error::bad_reserved_bits},
      {"data opcode 3", message, frame_of(0x83, "x"), ws_error::bad_opcode},
      {"control opcode 0xB", message, frame_of(0x8B, "x"), ws_error::bad_opcode},
      {"fragmented ping", message, frame_of(0x09, "x"), ws_error::bad_control_fragment},
      {"ping over 125 bytes", message, frame(PING, 126), ws_error::bad_control_size},
      {"continuation without a message", message, frame_of(CONT_FIN, "x"),
       ws_error::bad_continuation},
      {"new message inside a fragmented one", frame_of(TEXT_MORE, "a"), frame_of(TEXT_FIN, "b"),
       ws_error::bad_data_frame},
      {"16-bit length below 126", message, {0x81, 126, 0, 100}, ws_error::bad_size},
      {"64-bit length below 65536",
       message,
       {0x81, 127, 0, 0, 0, 0, 0, 0, 0x10, 0},
       ws_error::bad_size},
  };
  for (const GateCase &c : cases)
    check_gate(c, MAX_MESSAGE_BYTES, MAX_FRAME_BYTES);
}

TEST(FrameGate, StopsAtTheFirstByteThatTextCannotContinueWith) {
  const Bytes header = frame_header(TEXT_FIN, 6);
  const GateCase cases[] = {
      {"valid text, two and four bytes wide", frame_of(TEXT_FIN, "é€😀"), {}, std::nullopt},
      {"split over fragments",
       concat({frame_of(TEXT_MORE, "\xe2"), frame_of(CONT_FIN, "\x82\xac")}),
       {},
       std::nullopt},
      {"binary is not text", frame_of(BINARY_FIN, "\xff\xfe"), {}, std::nullopt},
      {"a ping's payload is not text", frame_of(PING, "\xff"), {}, std::nullopt},
      {"byte that starts nothing", concat({header, text("ab")}),
       text("\xff"
            "cde"),
       ws_error::bad_frame_payload},
      {"overlong two-byte form", concat({header, text("ab")}),
       text("\xc0\x80"
            "cd"),
       ws_error::bad_frame_payload},
      {"overlong three-byte form", concat({header, text("ab\xe0")}),
       text("\x80\x80"
            "c"),
       ws_error::bad_frame_payload},
      {"surrogate", concat({header, text("ab\xed")}),
       text("\xa0\x80"
            "c"),
       ws_error::bad_frame_payload},
      {"past U+10FFFF", concat({header, text("ab\xf4")}), text("\x90\x80\x80"),
       ws_error::bad_frame_payload},
      // The text's last byte is where it is known to be cut: "\xe2" goes up, "\x82" not.
      {"character cut by the end of the text",
       concat({frame_of(TEXT_MORE, "ab"), frame_header(CONT_FIN, 2), text("\xe2")}), text("\x82"),
       ws_error::bad_frame_payload},
      {"character cut by an empty last fragment", frame_of(TEXT_MORE, "ab\xe2"),
       frame_header(CONT_FIN, 0), ws_error::bad_frame_payload},
  };
  for (const GateCase &c : cases)
    check_gate(c, MAX_MESSAGE_BYTES, MAX_FRAME_BYTES);
}

TEST(FrameGate, HoldsAnUnfinishedHeaderBack) {
  FrameGate gate;
  const Bytes start = concat({text(SWITCHING), frame_of(TEXT_FIN, "hi")});
  EXPECT_EQ(gate.feed(concat({start, {0x81}})), start.size());
  EXPECT_EQ(gate.feed(Bytes{126}), 0u);
  EXPECT_EQ(gate.feed(Bytes{0x01, 0x00, 'a'}), 5u); // the whole header, then the payload
  EXPECT_FALSE(gate.stop());
}

TEST(FrameGate, PassesARefusalWhole) {
  // The body of a refusal is not read as frames.
  const Bytes refusal = text("HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\n\x81\x7f\xff");
  FrameGate gate(100, 40);
  EXPECT_EQ(gate.feed(refusal), refusal.size());
  EXPECT_FALSE(gate.stop());
}

TEST(FrameGate, ProductionLimits) {
  FrameGate gate;
  gate.feed(concat({text(SWITCHING), frame_header(TEXT_FIN, MAX_FRAME_BYTES + 1)}));
  EXPECT_EQ(gate.stop(), space_limit_error());
  EXPECT_EQ(gate.violation(), "Message too long: 16777217 > 16777216");
}

// The opening request replaces what the WebSocket layer writes before its first read; a read
// that came first would let the layer's own request out, so it fails and nothing is sent.
TEST(GatedStream, ReplacesTheOpeningRequestAndRefusesAReadBeforeIt) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read first" : "written first");
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    GatedStream<tcp::socket> gated(context);
    gated.next_layer().connect(acceptor.local_endpoint());
    tcp::socket platform = acceptor.accept();

    gated.write_request_instead("OURS\r\n\r\n");
    std::array<char, 16> got{};
    boost::system::error_code read_ec, write_ec;
    std::size_t written = 0;
    if (read_first)
      gated.async_read_some(asio::buffer(got), [&](auto ec, std::size_t) { read_ec = ec; });
    gated.async_write_some(asio::buffer(std::string_view("THEIRS\r\n\r\n")),
                           [&](auto ec, std::size_t n) {
                             write_ec = ec;
                             written = n;
                           });
    context.run_for(std::chrono::seconds(2)); // a read left waiting would hold it for ever
    EXPECT_FALSE(write_ec);
    EXPECT_EQ(written, 10u) << "the layer is told its whole request went out";
    gated.next_layer().shutdown(tcp::socket::shutdown_send);
    std::string on_wire;
    boost::system::error_code ended;
    asio::read(platform, asio::dynamic_buffer(on_wire), ended);
    if (read_first) {
      EXPECT_EQ(read_ec, asio::error::operation_not_supported);
      EXPECT_EQ(on_wire, "") << "nothing of either request";
    } else {
      EXPECT_EQ(on_wire, "OURS\r\n\r\n");
    }
  }
}

} // namespace
} // namespace tarvelo::cloud
