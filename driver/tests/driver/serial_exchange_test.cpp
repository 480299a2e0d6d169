// The command exchange against a pseudo-terminal whose other side plays the MCF.
#include "driver/serial.hpp"
#include "logging/logging.hpp"
#include "logging/logging_install.hpp"
#include "pty_mcf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <thread>

namespace tarvelo::mcf {
namespace {

using namespace std::chrono_literals;
using testing::answer_frame;
using testing::bytes;
using testing::PtyMcf;

std::uint8_t seq_of(const std::string &frame) { return static_cast<std::uint8_t>(frame[2]); }

ExchangeTiming short_limit(std::chrono::milliseconds limit) {
  ExchangeTiming timing;
  timing.response_timeout = limit;
  return timing;
}

class Exchange : public ::testing::Test {
protected:
  void SetUp() override {
    log_fd_ = ::memfd_create("log", 0);
    ASSERT_GE(log_fd_, 0);
    log::install(log::Filter::from_setting(nullptr), false, log_fd_);
    auto opened = open_serial_path(peer_.slave_path(), 115200);
    ASSERT_TRUE(opened) << opened.error();
    port_ = std::move(*opened);
    SEQ_COUNTER.store(SEQ_FIRST);
  }
  void TearDown() override {
    peer_.join();
    log::install(log::Filter::from_setting(nullptr), false, STDOUT_FILENO);
    ::close(log_fd_);
  }

  std::vector<std::string> log_lines() const {
    log::flush();
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(log_fd_, chunk, sizeof chunk, at);
      if (got <= 0)
        break;
      text.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // The messages of the log lines from the `first` on (without time, level and target).
  std::vector<std::string> messages_from(std::size_t first) const {
    std::vector<std::string> messages;
    const auto lines = log_lines();
    for (std::size_t i = first; i < lines.size(); ++i)
      messages.push_back(lines[i].substr(lines[i].find(": ") + 2));
    return messages;
  }

  // The peer answers each request with `data`, echoing its SEQ and CMD.
  void answer_each(int count, std::string data = "OK") {
    peer_.run([count, data](PtyMcf &peer) {
      for (int i = 0; i < count; ++i) {
        auto frame = peer.read_frame();
        if (!frame)
          return;
        peer.write(answer_frame(seq_of(*frame), static_cast<std::uint8_t>((*frame)[3]), data));
      }
    });
  }

  PtyMcf peer_;
  SerialPort port_;
  int log_fd_ = -1;
};

TEST_F(Exchange, SequenceNumbersRunFromFirstAndWrapAfterFF) {
  answer_each(4);
  auto first = send_command(port_, 0xC1, "");
  auto second = send_command(port_, 0xC1, "");
  SEQ_COUNTER.store(0xFF);
  auto last = send_command(port_, 0xC1, "");
  auto wrapped = send_command(port_, 0xC1, "");
  peer_.join();
  ASSERT_TRUE(first && second && last && wrapped);
  const auto frames = peer_.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], build_request_frame(0x20, 0xC1, ""));
  EXPECT_EQ(seq_of(frames[1]), 0x21);
  EXPECT_EQ(seq_of(frames[2]), 0xFF);
  EXPECT_EQ(seq_of(frames[3]), 0x20);
  EXPECT_EQ(first->seq, 0x20);
  EXPECT_EQ(first->data, "OK");
}

TEST(SeqCounter, NeverTakesTheControlRange) {
  SEQ_COUNTER.store(SEQ_FIRST);
  std::uint8_t expected = SEQ_FIRST;
  for (int i = 0; i < 3 * 224; ++i) {
    ASSERT_EQ(take_seq(), expected);
    expected = expected == 0xFF ? SEQ_FIRST : static_cast<std::uint8_t>(expected + 1);
  }
}

TEST(SeqCounter, ConcurrentTakersGetDistinctNumbers) {
  SEQ_COUNTER.store(SEQ_FIRST);
  std::vector<int> seen(256, 0);
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 56; ++i) {
        const std::uint8_t seq = take_seq();
        std::lock_guard lock(mutex);
        ++seen[seq];
      }
    });
  for (auto &thread : threads)
    thread.join();
  for (int value = 0; value < 256; ++value)
    EXPECT_EQ(seen[value], value >= SEQ_FIRST ? 1 : 0) << value;
}

TEST_F(Exchange, SynBeforeTheAnswerIsSkippedAndControlBytesInsideItAreKept) {
  const std::array<std::uint8_t, 6> status{0x16, 0x15, 0x80, 0x16, 0x15, 0x80};
  peer_.run([=](PtyMcf &peer) {
    auto frame = peer.read_frame();
    if (!frame)
      return;
    peer.write(bytes({SYN, SYN}));
    std::this_thread::sleep_for(20ms);
    peer.write(bytes({SYN}));
    peer.write(answer_frame(0x99, 0x42, "data", status)); // SEQ and CMD need not match
  });
  auto answer = send_command(port_, 0x30, "x");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->data, "data");
  EXPECT_EQ(answer->status, status);
  EXPECT_EQ(answer->seq, 0x99);
  EXPECT_EQ(answer->cmd, 0x42);
}

TEST_F(Exchange, FourNaksGiveThreeWarningsFourIdenticalFramesThenNak) {
  peer_.run([](PtyMcf &peer) {
    for (int i = 0; i < 4; ++i)
      if (peer.read_frame())
        peer.write(bytes({NAK}));
  });
  auto answer = send_command(port_, 0x2B, "I0");
  peer_.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Nak);
  const auto frames = peer_.frames();
  ASSERT_EQ(frames.size(), 4u);
  for (const auto &frame : frames)
    EXPECT_EQ(frame, build_request_frame(0x20, 0x2B, "I0"));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string &line = lines[attempt - 1];
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("tarvelo_driver::driver::serial"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(
        fmt::format("[MCF] NAK reçu (tentative {}/3), relance avec SEQ=0x20", attempt)))
        << line;
  }
}

TEST_F(Exchange, NakDropsTheRestOfItsChunkAndTheResentFrameGetsTheAnswer) {
  peer_.run([](PtyMcf &peer) {
    if (!peer.read_frame())
      return;
    peer.write(bytes({NAK}) + answer_frame(0x20, 0x30, "dropped"));
    if (peer.read_frame())
      peer.write(answer_frame(0x20, 0x30, "fresh"));
  });
  auto answer = send_command(port_, 0x30, "");
  peer_.join();
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->data, "fresh");
  EXPECT_EQ(peer_.frames().size(), 2u);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(Exchange, AnswerSplitOverSeveralReadsIsParsedOnce) {
  const std::string answer_bytes = answer_frame(0x20, 0x30, "a longer answer^x2c; in parts");
  peer_.run([=](PtyMcf &peer) {
    if (!peer.read_frame())
      return;
    for (std::size_t at = 0; at < answer_bytes.size(); at += 7) {
      peer.write(std::string_view(answer_bytes).substr(at, 7));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto answer = send_command(port_, 0x30, "");
  peer_.join();
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->data, "a longer answer, in parts");
}

// A line of its own for each case of a table, so that what one case leaves on the line
// cannot decide the next.
struct OwnLine {
  PtyMcf peer;
  SerialPort port;
  OwnLine() {
    auto opened = open_serial_path(peer.slave_path(), 115200);
    if (!opened)
      throw std::runtime_error(opened.error());
    port = std::move(*opened);
    SEQ_COUNTER.store(SEQ_FIRST);
  }
  // Waits until the port holds at least `count` unread bytes.
  bool pending(std::size_t count) {
    for (int tries = 0; tries < 1000; ++tries) {
      int held = 0;
      if (::ioctl(port.fd(), FIONREAD, &held) == 0 && static_cast<std::size_t>(held) >= count)
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(Exchange, StaleBytesOnTheLineAreNeverTheAnswer) {
  // What an earlier exchange can leave behind: an answer that came after its limit, the
  // tail of an answer cut short, a NAK, noise.
  struct Case {
    std::string_view name;
    std::string stale;
  } cases[] = {
      {"a late answer", answer_frame(0x2F, 0x38, "7,8,FV,20260101120500,NIM1,IFU1,SEC1,INV1")},
      {"the tail of an answer", answer_frame(0x20, 0x33, "2000.00,0,0").substr(9)},
      {"a NAK", bytes({NAK})},
      {"noise", "xy" + bytes({SYN, ETX})},
  };
  log::install(*log::Filter::parse("debug"), false, log_fd_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OwnLine line;
    const std::size_t logged = log_lines().size();
    line.peer.write(c.stale);
    ASSERT_TRUE(line.pending(c.stale.size()));
    line.peer.run([](PtyMcf &peer) {
      if (auto frame = peer.read_frame())
        peer.write(answer_frame(seq_of(*frame), 0xC1, "fresh"));
    });
    auto answer = send_command(line.port, 0xC1, "", short_limit(1s));
    line.peer.join();
    EXPECT_EQ(answer, Result<McfResponse>(McfResponse{"fresh", testing::SOME_STATUS, 0x20, 0xC1}));
    // And no NAK warning: a stale NAK caused no resend.
    EXPECT_EQ(messages_from(logged),
              std::vector<std::string>{fmt::format(
                  "[MCF] {} octet(s) reçu(s) avant la requête, ignoré(s)", c.stale.size())});
  }
}

TEST_F(Exchange, AnswerEndsWhereItsLayoutSays) {
  log::install(*log::Filter::parse("debug"), false, log_fd_);
  // "OK" puts BRK at 6: the status bytes are 7 to 12, AMB 13, BCC 14 to 17, ETX 18.
  const std::array<std::uint8_t, 6> etx_status{0x80, 0x03, 0x80, 0x80, 0x03, 0x03};
  const std::string answer = answer_frame(0x20, 0x30, "OK", etx_status);
  const McfResponse decoded{"OK", etx_status, 0x20, 0x30};
  const std::string cmd_etx = answer_frame(0x20, 0x03, "OK");
  struct Case {
    std::string_view name;
    std::vector<std::string> writes; // each its own read
    Result<McfResponse> want;
    std::vector<std::string> logged;
    std::chrono::milliseconds pause = 30ms; // between the writes
  } cases[] = {
      {"split right after a status byte 0x03",
       {answer.substr(0, 9), answer.substr(9, 4), answer.substr(13)},
       decoded,
       {}},
      {"a pause of 150 ms right after a status byte 0x03",
       {answer.substr(0, 12), answer.substr(12)},
       decoded,
       {},
       150ms},
      {"followed by SYN in the same write",
       {answer + bytes({SYN})},
       decoded,
       {"[MCF] 1 octet(s) reçu(s) après la fin de la réponse, ignoré(s)"}},
      {"followed by the head of another answer",
       {answer + answer.substr(0, 9)},
       decoded,
       {"[MCF] 9 octet(s) reçu(s) après la fin de la réponse, ignoré(s)"}},
      // No status block yet: a read ending on 0x03 hands the bytes over as they are.
      {"split right after a command byte 0x03",
       {cmd_etx.substr(0, 4), cmd_etx.substr(4)},
       std::unexpected(DriverError::serial("Trame trop courte : 4 octets (min 14)")),
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OwnLine line;
    const std::size_t logged = log_lines().size();
    line.peer.run([&c](PtyMcf &peer) {
      if (!peer.read_frame())
        return;
      for (const auto &part : c.writes) {
        peer.write(part);
        std::this_thread::sleep_for(c.pause);
      }
    });
    auto got = send_command(line.port, 0x30, "", short_limit(1s));
    line.peer.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(messages_from(logged), c.logged);
  }
}

TEST_F(Exchange, AFrameThatLostBytesPastItsStatusEndsAtItsEtx) {
  // Past the status bytes only AMB (0x05) and check-sum characters (0x30 to 0x3F) stand, so
  // a 0x03 there is the ETX of a frame that lost bytes: its own fault is the answer, at
  // once, not a time-out. "OK" puts BRK at 6; the status bytes hold 0x03 on purpose.
  log::install(*log::Filter::parse("debug"), false, log_fd_);
  const std::array<std::uint8_t, 6> etx_status{0x80, 0x03, 0x80, 0x80, 0x03, 0x03};
  const std::string full = answer_frame(0x20, 0x30, "OK", etx_status);
  const std::string empty = answer_frame(0x20, 0x30, "");
  auto without = [](std::string frame, std::size_t at, std::size_t count) {
    return frame.erase(at, count);
  };
  const DriverError too_short = DriverError::serial("Trame trop courte pour le bloc statut + BCC");
  struct Case {
    std::string_view name;
    std::string bytes;
    DriverError want;
    std::vector<std::string> logged;
  } cases[] = {
      {"one check-sum character lost", without(full, 15, 1), too_short, {}},
      {"one status byte lost", without(full, 7, 1), too_short, {}},
      {"the status block cut to two bytes", without(full, 9, 4), too_short, {}},
      {"a check-sum character lost, then SYN",
       without(empty, 13, 1) + bytes({SYN}),
       too_short,
       {"[MCF] 1 octet(s) reçu(s) après la fin de la réponse, ignoré(s)"}},
      {"four status bytes lost",
       without(empty, 5, 4),
       DriverError::serial("Trame trop courte : 13 octets (min 14)"),
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OwnLine line;
    const std::size_t logged = log_lines().size();
    line.peer.run([&c](PtyMcf &peer) {
      if (peer.read_frame())
        peer.write(c.bytes);
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = send_command(line.port, 0x30, "", short_limit(5s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    line.peer.join();
    EXPECT_EQ(got, Result<McfResponse>(std::unexpected(c.want)));
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(messages_from(logged), c.logged);
  }
}

TEST_F(Exchange, AnAnswerLongerThanTheLongestFrameEndsTheExchangeAtOnce) {
  // The longest answer taken whole: a frame of exactly the bound, whose LEN byte has wrapped.
  const std::size_t longest_data = ANSWER_MAX_BYTES - 17;
  const std::string longest = answer_frame(0x20, 0x30, std::string(longest_data, 'd'));
  ASSERT_EQ(longest.size(), ANSWER_MAX_BYTES);
  // Noise in front counts too: noise and a frame that fill the bound exactly are read whole.
  const std::string noise(READ_CHUNK_BYTES, 'X');
  const std::string behind_noise =
      noise + answer_frame(0x20, 0x30, std::string(longest_data - noise.size(), 'd'));
  const DriverError too_long = DriverError::serial(
      fmt::format("Réponse trop longue : plus de {} octets sans fin de trame", ANSWER_MAX_BYTES));
  const std::string head = bytes({SOH, 0x2D, 0x20, 0x30}) + "OK" + bytes({BRK});
  struct Case {
    std::string_view name;
    std::string once;   // written first
    std::string repeat; // then written again and again until the exchange ends
    Result<McfResponse> want;
  } cases[] = {
      {"the longest frame", longest, "",
       McfResponse{std::string(longest_data, 'd'), testing::SOME_STATUS, 0x20, 0x30}},
      {"a frame behind noise, to the bound", behind_noise, "",
       std::unexpected(DriverError::serial("SOH attendu, reçu : 0x58"))},
      {"bytes without an end", "", std::string(64, 'A'), std::unexpected(too_long)},
      {"SOH, then bytes without an end", bytes({SOH}), std::string(64, 'A'),
       std::unexpected(too_long)},
      {"a status block that never ends", head, std::string(64, '\x30'), std::unexpected(too_long)},
      {"NAK and SYN after the first byte", "A", bytes({NAK, SYN}), std::unexpected(too_long)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OwnLine line;
    std::atomic<bool> exchange_over{false};
    std::atomic<bool> peer_done{false};
    line.peer.run([&](PtyMcf &peer) {
      if (peer.read_frame()) {
        peer.write(c.once);
        while (!c.repeat.empty() && !exchange_over)
          peer.write(c.repeat);
      }
      peer_done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = send_command(line.port, 0x30, "", short_limit(5s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    exchange_over = true;
    // A write of the peer's that the full line holds up finishes once the line is emptied.
    while (!peer_done) {
      ASSERT_TRUE(line.port.discard_input());
      std::this_thread::sleep_for(1ms);
    }
    line.peer.join();
    EXPECT_EQ(got, c.want);
    EXPECT_LT(elapsed, 1s);
  }
}

TEST_F(Exchange, AnyOtherFirstByteStartsTheAnswer) {
  peer_.run([](PtyMcf &peer) {
    if (peer.read_frame())
      peer.write("X" + std::string(12, 'y') + bytes({ETX}));
  });
  auto answer = send_command(port_, 0x30, "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), DriverError::serial("SOH attendu, reçu : 0x58"));
}

TEST_F(Exchange, SilentDeviceOrSynTrickleTimesOutAtTheLimit) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "SYN every 50 ms" : "silent");
    std::atomic<bool> done{false};
    peer_.run([&done, trickle](PtyMcf &peer) {
      peer.read_frame();
      while (trickle && !done) {
        peer.write(bytes({SYN}));
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto answer = send_command(port_, 0x30, "", short_limit(300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    peer_.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Timeout);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 300ms + 3 * std::chrono::milliseconds(PORT_TIMEOUT_MS));
  }
}

TEST_F(Exchange, OnlyAResendRestartsTheLimit) {
  // NAK after 250 ms, answer 250 ms after the resend: 500 ms in all, within a 400 ms limit
  // only because the resend started it again.
  peer_.run([](PtyMcf &peer) {
    if (!peer.read_frame())
      return;
    std::this_thread::sleep_for(250ms);
    peer.write(bytes({NAK}));
    auto again = peer.read_frame();
    if (!again)
      return;
    std::this_thread::sleep_for(250ms);
    peer.write(answer_frame(seq_of(*again), 0x30, "late"));
  });
  auto answer = send_command(port_, 0x30, "", short_limit(400ms));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->data, "late");
}

TEST_F(Exchange, ClockReadingBeforeTheStartCountsAsNoTimePassed) {
  // The first reading is the start; then the clock runs backwards twice, then jumps past
  // the limit. Each reading before a read costs one port timeout of a silent peer.
  const auto base = std::chrono::steady_clock::time_point(100h);
  std::vector<std::chrono::steady_clock::time_point> readings{base, base - 1h, base - 1s,
                                                              base + 30s};
  std::size_t next = 0;
  ExchangeTiming timing;
  timing.now = [&] { return readings[std::min(next++, readings.size() - 1)]; };
  auto answer = send_command(port_, 0x30, "", timing);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(next, 4u); // start, two backward readings that let reads happen, the timeout
}

TEST_F(Exchange, PeerHangingUpMidAnswerGivesSerial) {
  peer_.run([](PtyMcf &peer) {
    if (!peer.read_frame())
      return;
    peer.write(answer_frame(0x20, 0x30, "cut short").substr(0, 9));
    std::this_thread::sleep_for(20ms);
    peer.hang_up();
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = send_command(port_, 0x30, "", short_limit(5s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), DriverError::serial("Input/output error"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not left to the limit
  // The next exchange on the dead line fails before it writes, as it discards what is
  // pending: the system's text alone, as for a read.
  auto next = send_command(port_, 0x30, "", short_limit(5s));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), DriverError::serial("Input/output error"));
}

TEST(ExchangeWithoutLine, FailureBeforeAnyAnswerSaysWhetherTheWriteFailed) {
  // The placeholder fails as it discards what is pending, before it writes anything; the
  // read end of a pipe (nothing pending, no terminal queue) takes the discard and refuses
  // the write.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[1]);
  struct Case {
    const char *name;
    SerialPort port;
    std::string want;
  } cases[] = {
      {"placeholder", SerialPort(), "Bad file descriptor"},
      {"read-only line", SerialPort(pipe_ends[0]), "Erreur d'écriture : Bad file descriptor"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send_serial(c.port, 0x30, "");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), DriverError::serial(c.want));
  }
}

TEST(ExchangeTimingDefaults, ProductionLimitIsThirtySeconds) {
  EXPECT_EQ(default_exchange_timing().response_timeout, 30s);
}

// The one test that waits the real answer limit.
TEST(ExchangeRealLimit, SilentDeviceTimesOutAfterThirtySeconds) {
  PtyMcf peer;
  auto port = open_serial_path(peer.slave_path(), 115200);
  ASSERT_TRUE(port) << port.error();
  const auto start = std::chrono::steady_clock::now();
  auto answer = send_serial(*port, 0xC1, "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "Timeout : pas de réponse du MCF dans les 30s");
  EXPECT_GE(elapsed, 30s);
  EXPECT_LT(elapsed, 30s + 500ms);
}

} // namespace
} // namespace tarvelo::mcf
