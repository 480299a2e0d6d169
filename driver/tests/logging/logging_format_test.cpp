/*
 * Tests the pure formatting layer. format_time renders an optional event time in ISO 8601 UTC with
 * microseconds, and format_line builds one log line from time, level, target, message, fields and
 * spans, plain or with ANSI colour. append_escaped and escaped() keep outside text on one line and
 * within a byte bound.
 */
#include "logging/logging_format.hpp"

#include "logging/logging.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace tarvelo::log {
namespace {

using namespace std::chrono;

// Builds a UTC time point at microsecond precision from calendar parts; sys_days accepts years
// outside 0 to 9999, which the Forms cases need.
sys_time<microseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{us};
}

TEST(LogTime, Forms) {
  struct Case {
    EventTime time;
    const char *want;
  };
  // Years below 1000 are padded to four digits, years above 9999 get a leading "+", negative years
  // a "-" and four digits, and a missing time prints a fixed placeholder instead of failing.
  const Case cases[] = {
      {at(2026, 12, 14, 18, 30, 11, 123456), "2026-12-14T18:30:11.123456Z"},
      {at(2026, 1, 2, 3, 4, 5, 6), "2026-01-02T03:04:05.000006Z"},
      {at(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00.000000Z"},
      {at(999, 3, 1, 23, 59, 59, 999999), "0999-03-01T23:59:59.999999Z"},
      {at(10000, 1, 1, 0, 0, 0, 0), "+10000-01-01T00:00:00.000000Z"},
      {at(-1, 1, 1, 0, 0, 0, 0), "-0001-01-01T00:00:00.000000Z"},
      {std::nullopt, "<unknown time>"},
  };
  for (const auto &c : cases) {
    std::string out;
    format_time(out, c.time);
    EXPECT_EQ(out, c.want);
  }
}

// The level word is right-aligned in five columns, so INFO and WARN get a leading space. Spans
// precede the target as name{key=value ...} joined by ":", and a span without fields shows only
// its name. Event fields follow the message separated by spaces, except log.target, which is left
// off the line.
TEST(LogLine, Plain) {
  const auto time = at(2026, 12, 14, 18, 30, 11, 123456);
  const Field request_fields[] = {{"method", "GET"}, {"uri", "/health"}};
  const Span spans[] = {{"request", request_fields}, {"inner", {}}};
  const Field event_fields[] = {{"latency", "3 ms"}, {"log.target", "x"}, {"status", "200"}};
  const Field forged_uri[] = {{"uri", "/a\nb"}};
  const Span forged_spans[] = {{"request", forged_uri}};
  const Field forged_fields[] = {{"status", "2\r"}};
  struct Case {
    Level level;
    std::string_view message;
    std::span<const Field> fields;
    std::span<const Span> spans;
    const char *want;
  };
  const Case cases[] = {
      {Level::Info,
       "[init] MCF",
       {},
       {},
       "2026-12-14T18:30:11.123456Z  INFO tarvelo_driver: [init] MCF\n"},
      {Level::Warn, "w", {}, {}, "2026-12-14T18:30:11.123456Z  WARN tarvelo_driver: w\n"},
      {Level::Error, "e", {}, {}, "2026-12-14T18:30:11.123456Z ERROR tarvelo_driver: e\n"},
      {Level::Debug, "d", {}, {}, "2026-12-14T18:30:11.123456Z DEBUG tarvelo_driver: d\n"},
      {Level::Trace, "t", {}, {}, "2026-12-14T18:30:11.123456Z TRACE tarvelo_driver: t\n"},
      // Further lines of a message follow without a prefix.
      {Level::Info,
       "one\ntwo",
       {},
       {},
       "2026-12-14T18:30:11.123456Z  INFO tarvelo_driver: one\ntwo\n"},
      {Level::Debug, "finished processing request", event_fields, spans,
       "2026-12-14T18:30:11.123456Z DEBUG request{method=GET uri=/health}:inner: "
       "tarvelo_driver: finished processing request latency=3 ms status=200\n"},
      // Field values may be what a client sent: they stay on the line.
      {Level::Debug, "m", forged_fields, forged_spans,
       "2026-12-14T18:30:11.123456Z DEBUG request{uri=/a\\nb}: tarvelo_driver: m "
       "status=2\\r\n"},
  };
  for (const auto &c : cases) {
    std::string out;
    // The final false selects the plain form; the Coloured test passes true.
    format_line(out, time, c.level, "tarvelo_driver", c.message, c.fields, c.spans, false);
    EXPECT_EQ(out, c.want);
  }
}

// Each piece is wrapped in an SGR code and closed with ESC[0m: timestamp, target and separators
// dim (2), span names and braces bold (1), field names italic (3). The level gets green for info,
// yellow for warn, red for error, blue for debug and magenta for trace; the log.file field is left
// out here too.
TEST(LogLine, Coloured) {
  const auto time = at(2026, 12, 14, 18, 30, 11, 123456);
  const Field request_fields[] = {{"method", "GET"}};
  const Span spans[] = {{"request", request_fields}, {"inner", {}}};
  const Field event_fields[] = {{"log.file", "x"}, {"status", "500"}};
  struct Case {
    Level level;
    std::span<const Field> fields;
    std::span<const Span> spans;
    const char *want;
  };
  const Case cases[] = {
      {Level::Info,
       {},
       {},
       "\x1b[2m2026-12-14T18:30:11.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
       "\x1b[2mt::m\x1b[0m\x1b[2m:\x1b[0m msg\n"},
      {Level::Warn,
       {},
       {},
       "\x1b[2m2026-12-14T18:30:11.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
       "\x1b[2mt::m\x1b[0m\x1b[2m:\x1b[0m msg\n"},
      {Level::Error, event_fields, spans,
       "\x1b[2m2026-12-14T18:30:11.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
       "\x1b[1mrequest\x1b[0m\x1b[1m{\x1b[0m\x1b[3mmethod\x1b[0m\x1b[2m=\x1b[0mGET"
       "\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m\x1b[1minner\x1b[0m\x1b[2m:\x1b[0m "
       "\x1b[2mt::m\x1b[0m\x1b[2m:\x1b[0m msg \x1b[3mstatus\x1b[0m\x1b[2m=\x1b[0m500\n"},
      {Level::Debug,
       {},
       {},
       "\x1b[2m2026-12-14T18:30:11.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
       "\x1b[2mt::m\x1b[0m\x1b[2m:\x1b[0m msg\n"},
      {Level::Trace,
       {},
       {},
       "\x1b[2m2026-12-14T18:30:11.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m "
       "\x1b[2mt::m\x1b[0m\x1b[2m:\x1b[0m msg\n"},
  };
  for (const auto &c : cases) {
    std::string out;
    format_line(out, time, c.level, "t::m", "msg", c.fields, c.spans, true);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogText, EscapedKeepsOutsideTextOnOneLine) {
  struct Case {
    std::string_view text;
    const char *want;
  };
  const Case cases[] = {
      {"", ""},
      {"inv-\"7\" \\ é═😀", "inv-\"7\" \\ é═😀"}, // quotes, backslashes, UTF-8 unchanged
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string_view("a\0b", 3), "a\\0b"},
      {"\x1b[31m\x7f\x01", "\\u{1b}[31m\\u{7f}\\u{1}"},
      {"\xc2\x85x\xc2\x9f", "\\u{85}x\\u{9f}"},                       // the second set of controls
      {"\u00a0\u2027\u2028\u2029", "\u00a0\u2027\\u{2028}\\u{2029}"}, // Unicode line breaks
      {"\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},                 // not UTF-8
      {"\xed\xa0\x80\xf4\x90\x80\x80", "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string out = "prefix ";
    text::append_escaped(out, c.text);
    EXPECT_EQ(out, std::string("prefix ") + c.want);
    // The fmt path through escaped() must give exactly the same text as append_escaped, so the two
    // cannot drift apart.
    EXPECT_EQ(fmt::format("[{}]", escaped(c.text)), std::string("[") + c.want + "]");
  }
}

// The limit counts input bytes, not output: "abcde" with limit 4 keeps "abcd" and reports the 1
// byte cut. A multi-byte character is kept whole or left out.
TEST(LogText, EscapedTextIsBoundedOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…(+1 octets)"},
      {"ab\ncd", 3, "ab\\n…(+2 octets)"},         // an escape counts as its one byte
      {"abcé", 4, "abc…(+2 octets)"},             // é would cross the limit
      {"abc\xff\xfe", 4, "abc\\xff…(+1 octets)"}, // bytes that are no UTF-8, one by one
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    text::append_escaped(out, c.text, c.limit);
    EXPECT_EQ(out, c.want);
  }
  // A peer's megabytes of control characters make a line of a few hundred bytes, through
  // the message argument as through a field.
  const std::string flood(1 << 20, '\x7f');
  const std::string tail =
      fmt::format("…(+{} octets)", flood.size() - text::ESCAPED_TEXT_MAX_BYTES);
  std::string bounded;
  for (std::size_t i = 0; i < text::ESCAPED_TEXT_MAX_BYTES; ++i)
    bounded += "\\u{7f}";
  EXPECT_EQ(fmt::format("{}", escaped(flood)), bounded + tail);
  const Field field{"uri", flood};
  std::string line;
  // std::span(&field, 1) passes the one field without an array, and the missing time gives the
  // placeholder prefix.
  format_line(line, std::nullopt, Level::Info, "t", "m", std::span(&field, 1), {}, false);
  EXPECT_EQ(line, "<unknown time>  INFO t: m uri=" + bounded + tail + "\n");
}

} // namespace
} // namespace tarvelo::log
