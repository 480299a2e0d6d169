/*
 * Tests the output stage. Output queues formatted lines for a descriptor in a bounded buffer. When
 * the reader stalls it drops verbose lines first, then severe ones after a bounded wait, and later
 * writes one notice carrying the drop count. install routes the global log through it, and the
 * journal helpers decide from a "dev:ino" setting whether each line gets a syslog priority prefix.
 */
#include "logging/logging.hpp"
#include "logging/logging_install.hpp"
#include "logging/logging_output.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarvelo::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe whose reading end the test drains when it wants, as a journal or a terminal that
// stops and starts taking lines.
class Pipe {
public:
  // A positive size sets the kernel pipe buffer with F_SETPIPE_SZ, which returns the size granted
  // and may round up, hence GE; a small pipe makes writes block early, so Output's own queue
  // fills.
  explicit Pipe(int size = 0) {
    EXPECT_EQ(::pipe(fds_), 0);
    if (size > 0) {
      EXPECT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, size), size);
    }
  }
  // Closing the writer first lets a running reader hit end of file, so the join cannot block
  // forever.
  ~Pipe() {
    close_writer();
    if (reader_.joinable())
      reader_.join();
    ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  void close_writer() {
    if (fds_[1] >= 0)
      ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Starts reading `chunk` bytes every `pause` (after `delay`), until the writer closes.
  void read_slowly(std::size_t chunk, std::chrono::microseconds pause,
                   std::chrono::milliseconds delay = 0ms) {
    // got_ is written only by this thread, and all() joins it before reading, so no lock is
    // needed.
    reader_ = std::thread([=, this] {
      std::this_thread::sleep_for(delay);
      std::vector<char> buffer(chunk);
      for (;;) {
        const ssize_t n = ::read(fds_[0], buffer.data(), buffer.size());
        // read returns 0 at end of file once every write end is closed, and -1 on error; either
        // ends the thread.
        if (n <= 0)
          return;
        got_.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
      }
    });
  }
  // Everything read, once the writer is closed.
  std::string all() {
    // read_slowly must have started the reader, since joining a thread that never started throws.
    close_writer();
    reader_.join();
    return got_;
  }

private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string got_;
};

// Only lines ended by '\n' are returned; a trailing fragment without one is ignored.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Output calls this to write its drop notice; the fixed "dropped N" form lets the tests compare
// the count.
void dropped_notice(std::string &out, std::uint64_t dropped) {
  out += fmt::format("dropped {}\n", dropped);
}

// Each thread numbers its own lines, so seeing each thread's numbers rise 0, 1, 2 up to 400 proves
// per-thread order with no line lost. The regex proves every line is whole despite a reader that
// takes only 2048 bytes every 0.5 ms.
TEST(LogOutput, ManyThreadsIntoASlowReaderKeepOrderAndWholeLines) {
  Pipe pipe;
  install(Filter::from_setting("info"), false, pipe.writer());
  pipe.read_slowly(2048, 500us);
  constexpr int threads = 8;
  constexpr int per_thread = 400;
  const std::string padding(150, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        info(TARGET_SERIAL, "{} {} {}", t, i, padding);
    });
  for (auto &w : writers)
    w.join();
  flush();
  // An empty filter and descriptor -1 detach the global log before pipe.all closes the writer and
  // reads to the end.
  install(Filter(), false, -1);
  const std::regex line(R"(\S+  INFO tarvelo_driver::driver::serial: (\d+) (\d+) x{150})");
  std::vector<int> next(threads, 0);
  for (const std::string &one : lines_of(pipe.all())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    const int t = std::stoi(m[1].str());
    ASSERT_EQ(std::stoi(m[2].str()), next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(threads, per_thread));
}

// Each INFO line is 101 bytes, so 1000 of them are about 101 KB. That is far past the 32 KB
// verbose limit plus the 4 KB pipe, so most INFO lines are dropped without the caller waiting.
TEST(LogOutput, StalledReaderCostsTheCallersNothingAndDropsVerboseLinesFirst) {
  Pipe pipe(4096);
  std::uint64_t dropped = 0;
  {
    Output out(pipe.writer(),
               {.capacity = 64 * 1024, .verbose_limit = 32 * 1024, .severe_wait = 300ms},
               &dropped_notice);
    const std::string filler(90, 'i');
    const auto started = Clock::now();
    for (int i = 0; i < 1000; ++i)
      out.push(Level::Info, fmt::format("info {:04} {}\n", i, filler));
    // Above the verbose limit a WARN line still has room.
    out.push(Level::Warn, "warn kept\n");
    EXPECT_LT(Clock::now() - started, 250ms);
    EXPECT_GT(out.dropped_total(), 0u);

    // Fill what is left with WARN lines: the first that finds no room waits its bound and
    // is dropped; the next one knows the output is stalled and does not wait again.
    const std::string big(1000, 'w');
    int severe = 0;
    std::chrono::nanoseconds waited{};
    std::uint64_t before = out.dropped_total();
    // 1 KB WARN lines are pushed until one is dropped; only that last push waited its 300 ms
    // bound, and waited keeps its duration.
    while (out.dropped_total() == before) {
      const auto at = Clock::now();
      out.push(Level::Warn, fmt::format("severe {:02} {}\n", severe++, big));
      waited = Clock::now() - at;
    }
    EXPECT_GE(waited, 250ms);
    const auto at = Clock::now();
    // After a timed-out wait the output counts as stalled, so this ERROR is dropped at once.
    out.push(Level::Error, fmt::format("error dropped at once {}\n", big));
    EXPECT_LT(Clock::now() - at, 100ms);
    dropped = out.dropped_total();

    // The reader starts only now; flush returns true once the queue drains within 5 s, and the
    // drop notice goes out before "after".
    pipe.read_slowly(65536, 0us);
    ASSERT_TRUE(out.flush(5s));
    out.push(Level::Info, "after\n");
    ASSERT_TRUE(out.flush(5s));

    // What went out: the INFO lines up to the first drop, the WARN lines, then one line
    // with the count, then what came after.
    const std::vector<std::string> lines = lines_of(pipe.all());
    std::size_t at_line = 0;
    while (at_line < lines.size() && lines[at_line].starts_with("info "))
      ++at_line;
    ASSERT_GT(at_line, 0u);
    for (std::size_t i = 0; i < at_line; ++i)
      ASSERT_EQ(lines[i].substr(0, 9), fmt::format("info {:04}", i));
    const std::size_t kept_info = at_line;
    ASSERT_LT(at_line, lines.size());
    EXPECT_EQ(lines[at_line++], "warn kept");
    for (int i = 0; i + 1 < severe; ++i)
      ASSERT_EQ(lines.at(at_line++).substr(0, 9), fmt::format("severe {:02}", i));
    ASSERT_EQ(lines.size(), at_line + 2);
    EXPECT_EQ(lines[at_line], fmt::format("dropped {}", dropped));
    EXPECT_EQ(lines[at_line + 1], "after");
    // The dropped count is every INFO line not kept, plus the WARN line that timed out and the
    // ERROR line dropped at once; so severe - 1 WARN lines were written.
    EXPECT_EQ(dropped, (1000 - kept_info) + 2);
  }
}

// 40 ERROR lines of about 1 KB exceed the 16 KB capacity plus the 4 KB pipe. With a 10 s bound,
// push waits for the reader, which starts after 300 ms, so nothing is dropped and order holds.
TEST(LogOutput, SevereLineWaitsForRoomWhileTheOutputMoves) {
  Pipe pipe(4096);
  Output out(pipe.writer(), {.capacity = 16 * 1024, .verbose_limit = 8 * 1024, .severe_wait = 10s},
             &dropped_notice);
  pipe.read_slowly(4096, 1ms, 300ms);
  const std::string text(1000, 'w');
  const auto started = Clock::now();
  for (int i = 0; i < 40; ++i)
    out.push(Level::Error, fmt::format("error {:02} {}\n", i, text));
  EXPECT_GE(Clock::now() - started, 200ms); // it waited for the reader rather than drop
  ASSERT_TRUE(out.flush(5s));
  EXPECT_EQ(out.dropped_total(), 0u);
  const std::vector<std::string> lines = lines_of(pipe.all());
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(lines[i], fmt::format("error {:02} {}", i, text));
}

// A 5000-byte line is dropped at INFO and at ERROR with these options, while the short line after
// it still goes out after the notice. Flushing in each round keeps the two notices apart.
TEST(LogOutput, OneOverlongLineIsDroppedAlone) {
  Pipe pipe;
  pipe.read_slowly(65536, 0us);
  {
    Output out(pipe.writer(), {.capacity = 8 * 1024, .verbose_limit = 4 * 1024}, &dropped_notice);
    for (const Level level : {Level::Info, Level::Error}) {
      out.push(level, std::string(5000, 'x') + "\n");
      out.push(Level::Info, "next\n");
      ASSERT_TRUE(out.flush(5s));
    }
  }
  EXPECT_EQ(pipe.all(), "dropped 1\nnext\ndropped 1\nnext\n");
}

// Only an exact decimal "dev:ino" pair equal to both given numbers counts: no blanks, sign, hex,
// missing part or third field.
TEST(JournalStream, NamesTheStream) {
  struct Case {
    const char *setting;
    bool names;
  } cases[] = {
      {"2049:131", true},   {"2049:132", false},  {"2048:131", false},  {nullptr, false},
      {"", false},          {"2049", false},      {"2049:", false},     {":131", false},
      {"2049:131x", false}, {" 2049:131", false}, {"0x801:131", false}, {"2049:131:7", false},
      {"-2049:131", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(absent)");
    EXPECT_EQ(names_stream(c.setting, 2049, 131), c.names);
  }
}

// is_journal_stream compares the setting with the device and inode that fstat reports for the
// descriptor; -1 never matches. With the fourth install argument true each line starts with its
// syslog priority: 3 error, 4 warning, 6 info, 7 for both debug and trace.
TEST(JournalStream, PrefixesTheLinesOfTheStreamItNames) {
  Pipe pipe;
  struct stat st {};
  ASSERT_EQ(::fstat(pipe.writer(), &st), 0);
  const std::string same = fmt::format("{}:{}", st.st_dev, st.st_ino);
  const std::string other = fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
  EXPECT_TRUE(is_journal_stream(same.c_str(), pipe.writer()));
  EXPECT_FALSE(is_journal_stream(other.c_str(), pipe.writer()));
  EXPECT_FALSE(is_journal_stream(same.c_str(), -1));

  pipe.read_slowly(65536, 0us);
  install(Filter::from_setting("trace"), false, pipe.writer(), true);
  error(TARGET_MAIN, "e");
  warn(TARGET_MAIN, "w");
  info(TARGET_MAIN, "i");
  event(Level::Debug, TARGET_MAIN, "d");
  event(Level::Trace, TARGET_MAIN, "t");
  install(Filter(), false, -1);
  const std::regex line(
      R"(<(\d)>\d{4}-\d\d-\d\dT\S+Z (ERROR| WARN| INFO|DEBUG|TRACE) tarvelo_driver: (\w))");
  const std::vector<std::string> lines = lines_of(pipe.all());
  const std::vector<std::string> wanted = {"3ERRORe", "4 WARNw", "6 INFOi", "7DEBUGd", "7TRACEt"};
  ASSERT_EQ(lines.size(), wanted.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[1].str() + m[2].str() + m[3].str(), wanted[i]);
  }
}

} // namespace
} // namespace tarvelo::log
