// The request framer: what it makes of a connection's bytes, whatever pieces they come in.
#include "server/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvelo::server {
namespace {

std::string describe(const FramedRequest &framed) {
  const auto &message = framed.request.message;
  std::string text = std::string(message.method_string()) + " " + std::string(message.target()) +
                     " v" + std::to_string(framed.version) +
                     (framed.keep_alive ? " keep " : " close ");
  if (!framed.request.body_failure)
    return text + "body=" + message.body();
  switch (framed.request.body_failure->kind) {
  case BodyFailure::Kind::TooLarge:
    return text + "too large";
  case BodyFailure::Kind::Busy:
    return text + "busy";
  case BodyFailure::Kind::Unreadable:
    break;
  }
  return text + framed.request.body_failure->cause;
}

// Feeds `input` as a connection would, `piece` bytes arriving at a time, the peer closing
// after the last; one line for each request or for how the connection ends.
std::vector<std::string> frame_all(std::string_view input, std::size_t piece) {
  RequestFramer framer;
  std::vector<std::string> seen;
  std::size_t arrived = std::min(piece, input.size());
  std::size_t used = 0;
  for (;;) {
    const FrameStep step = framer.feed(input.substr(used, arrived - used), arrived == input.size());
    used += step.used;
    switch (step.outcome) {
    case FrameOutcome::NeedMore:
      EXPECT_LT(arrived, input.size());
      arrived = std::min(input.size(), arrived + piece);
      break;
    case FrameOutcome::BodyNext:
      break;
    case FrameOutcome::Refused:
      seen.push_back("refused " + std::to_string(static_cast<unsigned>(framer.refusal())));
      return seen;
    case FrameOutcome::Dropped:
      seen.push_back("dropped");
      return seen;
    case FrameOutcome::Complete: {
      const FramedRequest framed = framer.take();
      seen.push_back(describe(framed));
      if (!framed.keep_alive || used == input.size())
        return seen;
      break;
    }
    }
  }
}

TEST(RequestFramer, FramesTheSameWhateverPiecesTheBytesComeIn) {
  const std::string big_head = "GET / HTTP/1.1\r\nX-A: " + std::string(70'000, 'a') + "\r\n\r\n";
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", {"GET /health v11 keep body="}},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}GET /c HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET /a v11 keep body=", "POST /b v11 close body={}"}},
      {"GET / HTTP/1.0\r\n\r\n", {"GET / v10 close body="}},
      {"POST /bill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1;x=y\r\n "
       "\r\n0\r\n\r\n",
       {"POST /bill v11 keep body={} "}},
      {"POST /bill HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n{}",
       {"POST /bill v11 close too large"}},
      {"POST /bill HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{}",
       {"POST /bill v11 close error reading a body from connection: partial message"}},
      {"POST /bill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"POST /bill v11 close error reading a body from connection: bad chunk"}},
      {big_head, {"refused 431"}},
      {"\x01\x02\r\n\r\n", {"refused 400"}},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", {"refused 400"}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {"refused 400"}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       {"refused 501"}},
      // One Host, on HTTP/1.1 required; never two, whatever their values.
      {"GET /a HTTP/1.1\r\n\r\n", {"refused 400"}},
      {"GET /a HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", {"refused 400"}},
      {"GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", {"refused 400"}},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"GET /a v11 keep body=", "refused 400"}},
      {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", {"GET /a v11 keep body="}},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {"dropped"}},
      {"GET /health HTTP/1.1\r\nHost: x", {"dropped"}},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b", {"GET /a v11 keep body=", "dropped"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(frame_all(c.input, piece), c.want);
    }
  }
}

TEST(RequestFramer, AbandonedBodyCompletesTheRequestUnread) {
  RequestFramer framer;
  const std::string_view head =
      "POST /bill HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  const FrameStep step = framer.feed(head, false);
  ASSERT_EQ(step.outcome, FrameOutcome::BodyNext);
  EXPECT_EQ(step.used, head.size());
  EXPECT_TRUE(framer.expects_continue());
  EXPECT_EQ(framer.content_length(), 10u);
  framer.abandon_body(BodyFailure{BodyFailure::Kind::Busy, {}});
  const FramedRequest framed = framer.take();
  EXPECT_EQ(describe(framed), "POST /bill v11 close busy");
}

// What a body is charged before its bytes reach it covers what it then holds; a body with an
// announced length never holds more than that length, however its bytes come.
TEST(RequestFramer, BodyMemoryCoversWhatArrivesAndNeverPassesTheAnnouncedLength) {
  constexpr std::size_t ALMOST_2_MIB = 2 * 1024 * 1024 - 1;
  std::string chunked = "POST /bill HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 24; ++i)
    chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  const std::string announced =
      "POST /bill HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(ALMOST_2_MIB) +
      "\r\n\r\n" + std::string(ALMOST_2_MIB - 1, ' '); // the last byte never comes
  struct Case {
    const std::string &input;
    std::size_t piece;
    std::size_t most; // the most the body may hold once every byte has come
  };
  const Case cases[] = {
      {announced, 512, ALMOST_2_MIB},
      {announced, 65536, ALMOST_2_MIB},
      {announced, 1'000'003, ALMOST_2_MIB},
      {chunked, 4096, 2 * 24 * 65536},
      {chunked, 65536 + 9, 2 * 24 * 65536},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.input.substr(0, 40) << " in pieces of " << c.piece);
    RequestFramer framer;
    std::size_t used = 0;
    std::size_t arrived = 0;
    bool in_body = false;
    while (arrived < c.input.size()) {
      arrived = std::min(c.input.size(), arrived + c.piece);
      const std::size_t incoming = arrived - used;
      const std::size_t charged = in_body ? framer.body_capacity_after(incoming) : 0;
      const FrameStep step = framer.feed(std::string_view(c.input).substr(used, incoming), false);
      used += step.used;
      if (step.outcome == FrameOutcome::BodyNext) {
        in_body = true;
        continue;
      }
      ASSERT_EQ(step.outcome, FrameOutcome::NeedMore);
      if (in_body) {
        ASSERT_LE(framer.body_capacity_after(0), charged);
      }
    }
    ASSERT_TRUE(in_body);
    EXPECT_LE(framer.body_capacity_after(0), c.most);
    // Waiting for the rest: what more can come is charged no more than it can take.
    EXPECT_LE(framer.body_capacity_after(65536), std::max(c.most, framer.body_capacity_after(0)));
  }
}

// What the log line and the answer headers of a refusal can take from its head: the request
// line once it is whole and shaped like one, the fields only when the whole head was parsed.
TEST(RequestFramer, RefusedHeadShowsWhatWasRead) {
  // A request line longer than the head limit is never whole.
  const std::string long_line = "GET /" + std::string(70'000, 'a');
  struct Case {
    std::string input;
    std::string want; // method, target, version and origin of refused_request()
  };
  const Case cases[] = {
      {"GET /a?q=1 HTTP/1.1\r\nX-A: " + std::string(70'000, 'a') + "\r\nOrigin: o\r\n\r\n",
       "GET /a?q=1 11 -"},
      {"BREW /pot HTTP/1.0\r\nBad Field: 1\r\nOrigin: o\r\n\r\n", "BREW /pot 10 -"},
      {"GET / HTTP/9.9\r\n\r\n", "GET / 11 -"},
      {"POST /bill HTTP/1.1\r\nHost: x\r\nOrigin: o\r\nTransfer-Encoding: gzip\r\n\r\n",
       "POST /bill 11 o"},
      {"GET /x HTTP/1.1\r\nOrigin: o\r\n\r\n", "GET /x 11 o"},
      {long_line, "- - 11 -"},
      {"\x01\x02\r\n\r\n", "- - 11 -"},
      {"GET\r\n\r\n", "- - 11 -"},
      {"GET /a\x01b HTTP/1.1\r\n\r\n", "- - 11 -"},
      {"G(T / HTTP/1.1\r\n\r\n", "- - 11 -"},
      {"GET / b HTTP/1.1\r\n\r\n", "- - 11 -"},
  };
  const auto shown = [](std::string_view text) {
    return text.empty() ? std::string("-") : std::string(text);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    // The parser takes the request line out of a first piece that holds it whole, and waits
    // for the end of the head when it does not.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.input.size()}) {
      SCOPED_TRACE(piece);
      RequestFramer framer;
      std::size_t used = 0;
      FrameOutcome outcome = FrameOutcome::NeedMore;
      for (std::size_t arrived = 0; outcome == FrameOutcome::NeedMore;) {
        arrived = std::min(c.input.size(), arrived + piece);
        const FrameStep step = framer.feed(std::string_view(c.input).substr(used, arrived - used),
                                           arrived == c.input.size());
        used += step.used;
        outcome = step.outcome;
      }
      ASSERT_EQ(outcome, FrameOutcome::Refused);
      const auto &head = framer.refused_request().message;
      const auto origin = head.find(http::field::origin);
      EXPECT_EQ(shown(head.method_string()) + " " + shown(head.target()) + " " +
                    std::to_string(head.version()) + " " +
                    (origin == head.end() ? "-" : std::string(origin->value())),
                c.want);
    }
  }
}

} // namespace
} // namespace tarvelo::server
