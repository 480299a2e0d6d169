// The one place where the serial line meets the operating system: open, exclusive claim,
// line settings, and bounded waits for reading and writing.
#include "driver/serial.hpp"

#include "logging/logging.hpp"

// The kernel's own termios2 (for rates outside the Bnnn table) clashes with glibc's
// <termios.h>, so only the kernel's definitions are used here.
#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvelo::mcf {

namespace {

std::string system_text(int error) { return std::strerror(error); }

PortFault system_fault(int error) { return PortFault{false, system_text(error)}; }

// Same wording as the C library's ETIMEDOUT family, without naming a connection.
constexpr const char *WRITE_TIMED_OUT = "Operation timed out";

// The rates that have their own Bnnn code; any other rate goes through BOTHER.
struct RateCode {
  std::uint32_t rate;
  unsigned code;
};
constexpr RateCode RATE_CODES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

void set_speed(termios2 &settings, std::uint32_t baud) {
  unsigned code = BOTHER;
  for (const auto &entry : RATE_CODES)
    if (entry.rate == baud)
      code = entry.code;
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= code | (code << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
}

// Raw 8N1 without flow control; CLOCAL so that missing modem lines neither block the
// opening nor hang up the line. HUPCL and the modem outputs are left as the system has them.
std::expected<void, int> configure_line(int fd, std::uint32_t baud) {
  termios2 settings{};
  if (::ioctl(fd, TCGETS2, &settings) != 0)
    return std::unexpected(errno);
  settings.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  // Reads never block in the kernel: the descriptor is non-blocking and poll() does the
  // waiting, so VMIN/VTIME play no part.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  set_speed(settings, baud);
  if (::ioctl(fd, TCSETS2, &settings) != 0)
    return std::unexpected(errno);
  return {};
}

// Waits for `events` on the port; 0 when the wait ran out, the revents otherwise.
std::expected<short, int> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready >= 0)
      return ready == 0 ? short{0} : entry.revents;
    if (errno != EINTR)
      return std::unexpected(errno);
  }
}

} // namespace

SerialPort &SerialPort::operator=(SerialPort &&other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    exclusive_ = std::exchange(other.exclusive_, false);
    timeout_ = other.timeout_;
  }
  return *this;
}

SerialPort::~SerialPort() { release(); }

// Closing does not end the terminal's exclusive mode unless it is the terminal's last
// closing: a pseudo-terminal whose device side stays open, or a tty that another process
// holds, would keep it, and every later opening by a user other than root would fail as
// busy. Only the handle that set the mode lifts it: one whose opening was refused by the
// lock must leave the holder's claim alone.
void SerialPort::release() {
  if (fd_ < 0)
    return;
  if (exclusive_)
    ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  exclusive_ = false;
}

std::expected<void, PortFault> SerialPort::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(system_fault(errno));
    auto ready = wait_for(fd_, POLLOUT, timeout_);
    if (!ready)
      return std::unexpected(system_fault(ready.error()));
    if (*ready == 0)
      return std::unexpected(PortFault{true, WRITE_TIMED_OUT});
    if (*ready & POLLNVAL)
      return std::unexpected(system_fault(EBADF));
  }
  return {};
}

std::expected<std::size_t, PortFault> SerialPort::read_some(std::span<char> buffer) {
  auto ready = wait_for(fd_, POLLIN, timeout_);
  if (!ready)
    return std::unexpected(system_fault(ready.error()));
  if (*ready == 0)
    return std::unexpected(PortFault{true, {}});
  if (*ready & POLLNVAL)
    return std::unexpected(system_fault(EBADF));
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0)
      return static_cast<std::size_t>(got);
    // A terminal that hung up (device unplugged, peer gone) reports end of file at once
    // and forever; treating that as "no byte yet" would spin until the answer limit.
    if (got == 0)
      return std::unexpected(system_fault(EIO));
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return std::unexpected(PortFault{true, {}});
    return std::unexpected(system_fault(errno));
  }
}

std::expected<std::size_t, PortFault> SerialPort::discard_input() {
  int held = 0;
  if (::ioctl(fd_, FIONREAD, &held) != 0 || held < 0)
    held = 0;
  if (::ioctl(fd_, TCFLSH, TCIFLUSH) == 0)
    return static_cast<std::size_t>(held);
  // A descriptor that is no terminal (a socket standing in for the line) has no terminal
  // queue to discard; open_serial_path only ever hands out terminals.
  if (errno == ENOTTY)
    return 0;
  return std::unexpected(system_fault(errno));
}

std::expected<SerialPort, std::string> open_serial_path(const std::string &path,
                                                        std::uint32_t baud) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(system_text(errno));
  SerialPort port(fd);
  // The terminal's exclusive mode does not stop a process with administrative rights, and
  // the service often runs as root: the lock keeps a second job of ours (or another
  // well-behaved program) from interleaving frames on the same device.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(system_text(errno == EWOULDBLOCK ? EBUSY : errno));
  if (::ioctl(fd, TIOCEXCL) != 0)
    return std::unexpected(system_text(errno));
  port.exclusive_ = true;
  if (auto configured = configure_line(fd, baud); !configured)
    return std::unexpected(system_text(configured.error()));
  // Whatever the device sent while nobody held the line (a late answer to an earlier job)
  // is no answer to anything this opening will send.
  const auto discarded = port.discard_input();
  if (!discarded)
    return std::unexpected(std::move(discarded.error().text));
  if (*discarded > 0)
    log::event(log::Level::Debug, log::TARGET_SERIAL,
               "[MCF] {} octet(s) reçu(s) avant l'ouverture du port, ignoré(s)", *discarded);
  return port;
}

} // namespace tarvelo::mcf
