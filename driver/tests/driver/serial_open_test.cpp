// Opening the port: line settings, exclusive use and the failure texts.
#include "config/config.hpp"
#include "driver/serial.hpp"
#include "logging/logging_install.hpp"
#include "pty_mcf.hpp"

// The kernel's termios2 shows the rate actually set, also for rates without a Bnnn code.
#include <asm/termbits.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace tarvelo::mcf {
namespace {

using namespace std::chrono_literals;
// Scripted: the device side writes what a test says and holds the line open between
// openings.
using Pty = testing::PtyMcf;

// Runs `body` with the rights of the user nobody, for whom the terminal's exclusive mode is
// a barrier (it is none for root): in a child process when the test runs as root, as it is
// otherwise. Gives the body's text ("" when all went well), or nothing when the rights
// cannot be dropped here.
std::optional<std::string> as_unprivileged(const std::string &tty,
                                           const std::function<std::string()> &body) {
  if (::geteuid() != 0)
    return body();
  const passwd *nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::chown(tty.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
    return std::nullopt;
  int ends[2];
  if (::pipe(ends) != 0)
    return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0)
      ::_exit(2);
    const std::string text = body();
    const bool sent =
        ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  ::close(ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 2)
    return std::nullopt;
  if (WEXITSTATUS(status) != 0)
    return "the child could not report";
  return text;
}

Config config_for(std::string path, std::uint32_t baud = DEFAULT_DEVICE_BAUD) {
  Config config;
  config.device_port = std::move(path);
  config.device_baud = baud;
  return config;
}

TEST(OpenPort, SetsRawEightNoneOneWithoutFlowControlAtTheConfiguredRate) {
  Pty pty;
  for (std::uint32_t baud : {115200u, 9600u, 250000u, 1234567u}) {
    SCOPED_TRACE(baud);
    auto port = open_port(config_for(pty.slave_path(), baud));
    ASSERT_TRUE(port) << port.error().to_string();
    termios2 settings{};
    ASSERT_EQ(::ioctl(port->fd(), TCGETS2, &settings), 0);
    EXPECT_EQ(settings.c_ospeed, baud);
    EXPECT_EQ(settings.c_ispeed, baud);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<unsigned>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), static_cast<unsigned>(CREAD | CLOCAL));
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_TRUE(::fcntl(port->fd(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(OpenPort, FailuresCarryThePathAndTheSystemText) {
  ASSERT_FALSE(std::filesystem::exists("/dev/ttyUSB9"));
  struct Case {
    std::string path;
    std::string_view want;
  } cases[] = {
      {"/dev/ttyUSB9", "Impossible d'ouvrir /dev/ttyUSB9 : No such file or directory"},
      // Not a terminal: the line settings are refused.
      {"/dev/null", "Impossible d'ouvrir /dev/null : Inappropriate ioctl for device"},
  };
  for (const auto &c : cases) {
    SEQ_COUNTER.store(0x42);
    auto port = open_port(config_for(c.path));
    ASSERT_FALSE(port) << c.path;
    EXPECT_EQ(port.error(), DriverError::device_not_connected(std::string(c.want)));
    EXPECT_EQ(SEQ_COUNTER.load(), 0x42) << "a failed opening leaves the sequence alone";
  }
}

TEST(OpenPort, HeldPortIsBusyForEveryoneAndFreeAgainAfterRelease) {
  // The service often runs as root, for whom the terminal's exclusive mode alone is no
  // barrier; this test is meant to run as root too.
  Pty pty;
  const Config config = config_for(pty.slave_path());
  std::optional<SerialPort> first;
  {
    auto opened = open_port(config);
    ASSERT_TRUE(opened) << opened.error().to_string();
    first.emplace(std::move(*opened));
  }
  const std::string busy = "Impossible d'ouvrir " + pty.slave_path() + " : Device or resource busy";
  const auto start = std::chrono::steady_clock::now();
  auto second = open_port(config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "no waiting for a busy port";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), DriverError::device_not_connected(busy));

  // Any other opener that locks the device also meets the claim, and so does a plain
  // opening by a user without administrative rights (exclusive mode).
  const int other = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other >= 0) {
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  // The refused opening gave up without lifting the holder's exclusive mode, which alone
  // (without the lock) still stops an unprivileged opener.
  const auto unprivileged = as_unprivileged(pty.slave_path(), [&] {
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
      return std::string(std::strerror(errno));
    ::close(fd);
    return std::string("opened");
  });
  if (unprivileged) {
    EXPECT_EQ(*unprivileged, "Device or resource busy");
  }

  SEQ_COUNTER.store(0x77);
  first.reset();
  auto again = open_port(config);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(SEQ_COUNTER.load(), SEQ_FIRST);
}

TEST(OpenPort, UnprivilegedJobsInARowEachGetThePort) {
  // The terminal outlives each closing (the device's side stays open), and so would its
  // exclusive mode if the closing did not lift it.
  Pty pty;
  const Config config = config_for(pty.slave_path());
  const std::string busy =
      DriverError::device_not_connected("Impossible d'ouvrir " + pty.slave_path() +
                                        " : Device or resource busy")
          .to_string();
  const auto result = as_unprivileged(pty.slave_path(), [&]() -> std::string {
    for (int job = 1; job <= 3; ++job) {
      auto port = open_port(config);
      if (!port)
        return fmt::format("job {}: {}", job, port.error().to_string());
      auto second = open_port(config);
      if (second || second.error().to_string() != busy)
        return fmt::format("job {}: a second opening was not refused as busy", job);
      if (job == 2)
        *port = SerialPort(); // let go by assignment rather than by the destructor
    }
    return "";
  });
  if (!result)
    GTEST_SKIP() << "cannot take the rights of the user nobody here";
  EXPECT_EQ(*result, "");
}

TEST(OpenPort, WhatWaitedOnTheLineIsDiscarded) {
  // A late answer that reached the line after an earlier job had closed it.
  Pty pty;
  const Config config = config_for(pty.slave_path());
  ASSERT_TRUE(open_port(config));
  pty.write("late answer\x03");
  std::this_thread::sleep_for(20ms);
  const int log_fd = ::memfd_create("log", 0);
  ASSERT_GE(log_fd, 0);
  log::install(*log::Filter::parse("debug"), false, log_fd);
  auto port = open_port(config);
  log::install(log::Filter::from_setting(nullptr), false, STDOUT_FILENO);
  ASSERT_TRUE(port) << port.error().to_string();
  int pending = -1;
  ASSERT_EQ(::ioctl(port->fd(), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  // The operator can tell that the device spoke while no job held the line.
  std::string logged(512, '\0');
  const ssize_t got = ::pread(log_fd, logged.data(), logged.size(), 0);
  ::close(log_fd);
  logged.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_TRUE(logged.ends_with("DEBUG tarvelo_driver::driver::serial: [MCF] 12 octet(s) reçu(s) "
                               "avant l'ouverture du port, ignoré(s)\n"))
      << logged;
}

TEST(OpenPort, MovedPortKeepsTheClaim) {
  Pty pty;
  auto opened = open_serial_path(pty.slave_path(), 115200);
  ASSERT_TRUE(opened) << opened.error();
  SerialPort moved = std::move(*opened);
  EXPECT_EQ(opened->fd(), -1);
  EXPECT_FALSE(open_serial_path(pty.slave_path(), 115200));
  moved = SerialPort();
  EXPECT_TRUE(open_serial_path(pty.slave_path(), 115200));
}

} // namespace
} // namespace tarvelo::mcf
