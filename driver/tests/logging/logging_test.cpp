/*
 * Tests the global log front end through install: filtering before formatting, the line layout,
 * explicit and scoped spans, concurrent callers, failed writes and the colour setting. LogCapture
 * points the installed log at a temporary file and reads it back after flush. TearDown reinstalls
 * an empty filter with no descriptor, so each test starts detached.
 */
#include "logging/logging.hpp"
#include "logging/logging_install.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how often the log formats it, to show that rejected events cost no formatting.
struct Counted {
  int *calls;
};

} // namespace

// parse comes from the string_view formatter, so "{}" is accepted; format bumps the counter each
// time the log really formats the argument.
template <> struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted &c, fmt::format_context &ctx) const {
    ++*c.calls;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace tarvelo::log {
namespace {

// The installed log writes into a scratch file that the test reads back.
class LogCapture : public testing::Test {
protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  // The log is detached before fclose, so it never writes to a closed or reused descriptor.
  void TearDown() override {
    install(Filter(), false, -1);
    std::fclose(file_);
  }
  void use(const char *filter, bool colour = false) {
    install(Filter::from_setting(filter), colour, fileno(file_));
  }
  // flush first, so queued lines reach the file; pread reads from offset 0 and leaves the file
  // offset alone.
  std::string written() {
    flush();
    std::string out;
    char buffer[4096];
    const int fd = fileno(file_);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n <= 0)
        return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }
  std::FILE *file_ = nullptr;
};

// Under warn, the info and debug calls return before formatting, so the counter stays 0; the warn
// call formats it exactly once.
TEST_F(LogCapture, RejectedEventsAreNotFormatted) {
  use("warn");
  int calls = 0;
  info(TARGET_MAIN, "{}", Counted{&calls});
  event(Level::Debug, TARGET_SERVER, "{}", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(written(), "");
  warn(TARGET_MAIN, "{}", Counted{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_NE(written().find(" WARN tarvelo_driver: counted\n"), std::string::npos);
}

// A null setting means absent, which falls back to info.
TEST_F(LogCapture, LineShape) {
  use(nullptr);
  info(TARGET_MAIN, "[init] MCF VID:PID = {}:{}", "03EB", "6119");
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarvelo_driver: \[init\] MCF VID:PID = 03EB:6119\n)");
  EXPECT_TRUE(std::regex_match(written(), line)) << written();
}

// An empty filter enables nothing, even for an emit call with a target no directive names.
TEST_F(LogCapture, EmptyFilterWritesNothing) {
  use("");
  error(TARGET_MAIN, "e");
  emit(Level::Error, "other", "e");
  EXPECT_FALSE(enabled(Level::Error, "other"));
  EXPECT_EQ(written(), "");
}

// span_enabled tells whether a span would be kept for a debug event of target http. The span is
// attached only then, and the "started" line is written only when it is on: a mismatched field
// value or a directive for another target leaves both off.
TEST_F(LogCapture, SpansOfTheRequestMonitor) {
  const Field fields[] = {{"method", "GET"}, {"uri", "/health"}, {"version", "HTTP/1.1"}};
  const Span request{"request", fields};
  struct Case {
    const char *filter;
    bool span_on;
    bool started_written;
  };
  const Case cases[] = {
      {"info", false, false},
      {"debug", true, true},
      {"[request]=debug", true, true},
      {"[request{uri=/bill}]=debug", false, false},
      {"tarvelo_driver=debug", false, false},
      {"http=debug", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.filter);
    // Truncating between cases leaves only this case's output; written still reads from offset 0.
    ASSERT_EQ(::ftruncate(fileno(file_), 0), 0);
    use(c.filter);
    const bool on = span_enabled(Level::Debug, "http", request);
    EXPECT_EQ(on, c.span_on);
    const auto spans = on ? std::span(&request, 1) : std::span<const Span>{};
    emit(Level::Debug, "http", "started processing request", {}, spans);
    const std::string out = written();
    EXPECT_EQ(out.find("request{method=GET uri=/health version=HTTP/1.1}: http: started "
                       "processing request\n") != std::string::npos,
              c.started_written)
        << out;
  }
}

// Lines are only checked to be whole and all present, not ordered: each "t-i" pair goes into a
// set, which must reach 8 times 200 entries.
TEST_F(LogCapture, ConcurrentLinesStayWhole) {
  use(nullptr);
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  const std::string padding(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        info(TARGET_SERIAL, "{}-{} {}", t, i, padding);
    });
  for (auto &w : writers)
    w.join();
  const std::string out = written();
  const std::regex line(R"(\S+  INFO tarvelo_driver::driver::serial: (\d+)-(\d+) x{300})");
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = out.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    seen.insert(m[1].str() + "-" + m[2].str());
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(LogCapture, FailedWritesAreDropped) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]); // nobody reads: writes fail with EPIPE (the signal is ignored below)
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  install(Filter::from_setting("info"), false, pipe_fds[1]);
  error(TARGET_MAIN, "lost");
  flush();
  ::close(pipe_fds[1]);
  install(Filter::from_setting("info"), false, pipe_fds[1]); // now a closed descriptor
  error(TARGET_MAIN, "lost too");
  std::signal(SIGPIPE, previous);
  // The calls came back; once the output works again, only what follows is written:
  // nothing of the failed lines was kept to be written later.
  use("info");
  error(TARGET_MAIN, "kept");
  const std::regex line(R"(\S+ ERROR tarvelo_driver: kept\n)");
  EXPECT_TRUE(std::regex_match(written(), line)) << written();
}

// SpanScope makes its spans the current ones for its lifetime and restores the outer ones when
// destroyed. current_spans returns a view of the very array the scope was given. With [job]=debug,
// debug is enabled only while the job span is current.
TEST_F(LogCapture, CurrentSpansLeadTheLinesWrittenInsideThem) {
  use("info,[job]=debug");
  const Field fields[] = {{"id", "7"}};
  const Span job[] = {{"job", fields}};
  const Span other[] = {{"other", {}}};
  EXPECT_TRUE(current_spans().empty());
  {
    const SpanScope inside(job);
    EXPECT_EQ(current_spans().data(), job);
    EXPECT_TRUE(enabled(Level::Debug, TARGET_SERIAL));
    event(Level::Debug, TARGET_SERIAL, "in {}", "job");
    // A span opened inside is asked about with the current spans as its parents.
    EXPECT_TRUE(span_enabled(Level::Debug, "x", other[0]));
    {
      // A nested scope is given the whole chain, parent first, not only the new span.
      const Span both[] = {job[0], other[0]};
      const SpanScope nested(both);
      info(TARGET_MAIN, "in both");
    }
    EXPECT_EQ(current_spans().data(), job);
    // Spans given explicitly replace the current ones.
    emit(Level::Info, TARGET_MAIN, "explicit", {}, {});
  }
  EXPECT_TRUE(current_spans().empty());
  EXPECT_FALSE(enabled(Level::Debug, TARGET_SERIAL));
  EXPECT_FALSE(span_enabled(Level::Debug, "x", other[0]));
  info(TARGET_MAIN, "outside");
  const std::regex lines(R"(\S+ DEBUG job\{id=7\}: tarvelo_driver::driver::serial: in job\n)"
                         R"(\S+  INFO job\{id=7\}:other: tarvelo_driver: in both\n)"
                         R"(\S+  INFO tarvelo_driver: explicit\n)"
                         R"(\S+  INFO tarvelo_driver: outside\n)");
  EXPECT_TRUE(std::regex_match(written(), lines)) << written();
}

TEST_F(LogCapture, EscapedTextKeepsItsLine) {
  use("warn");
  // This info line is filtered out under warn. In the warn line, the escaped newline keeps the
  // forged timestamp text on the same line.
  info(TARGET_WS, "[wss] BILL reçu — invoiceId: {}", escaped("a\nb"));
  warn(TARGET_WS, "[wss] BILL reçu — invoiceId: {}", escaped("a\n2026-12-14T18:30:11Z ERROR x"));
  const std::regex line(
      R"(\S+  WARN tarvelo_driver::ws_client: \[wss\] BILL reçu — invoiceId: a\\n2026-12-14T18:30:11Z ERROR x\n)");
  EXPECT_TRUE(std::regex_match(written(), line)) << written();
}

// Absent, empty and a stray high byte leave colour on, while both "1" and "0" turn it off.
TEST(LogSettings, Colour) {
  EXPECT_TRUE(colour_from_setting(nullptr));
  EXPECT_TRUE(colour_from_setting(""));
  EXPECT_TRUE(colour_from_setting("\xff"));
  EXPECT_FALSE(colour_from_setting("1"));
  EXPECT_FALSE(colour_from_setting("0"));
}

} // namespace
} // namespace tarvelo::log
