// The process side of the configuration: the real environment, the file system, and the
// one record of the process. The grammars live in dotenv.cpp, the Unicode rules in
// text/unicode.cpp.
#include "config/config.hpp"

#include "config/dotenv.hpp"
#include "text/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tarvelo {

namespace {

class ProcessEnvironment final : public dotenv::Environment {
public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv would read "A=B" as the variable A with a value starting "B=", and cannot see
    // past a NUL: such names are never set.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
      return std::nullopt;
    const char *value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  }

  void set(std::string_view name, std::string_view value) override {
    // A name that setenv refuses (one holding "=") simply stays unset.
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
};

dotenv::EntryKind probe_entry(const std::filesystem::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    return S_ISREG(info.st_mode) ? dotenv::EntryKind::RegularFile : dotenv::EntryKind::Other;
  if (errno == ENOENT || errno == ENOTDIR)
    return dotenv::EntryKind::Absent;
  return dotenv::EntryKind::LookupFailed;
}

class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

struct FileText {
  std::string bytes;
  bool complete = false; // false when a read failed part-way
};

// Reads a regular file. Non-blocking open and the type check keep a FIFO or a device put
// in the file's place from stalling start-up.
std::optional<FileText> read_regular_file(const char *path) {
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0)
    return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  FileText text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      text.complete = true;
      return text;
    } else if (errno != EINTR) {
      return text;
    }
  }
}

void load_nearest_env_file(ProcessEnvironment &env) {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  if (error)
    return;
  const auto path = dotenv::find_nearest_env(cwd, probe_entry);
  if (!path)
    return;
  auto text = read_regular_file(path->c_str());
  if (!text)
    return;
  std::string_view bytes = text->bytes;
  if (!text->complete) {
    // A read failure ends the reading at the line it hit: keep only whole lines.
    const auto lf = bytes.rfind('\n');
    bytes = bytes.substr(0, lf == std::string_view::npos ? 0 : lf + 1);
  }
  dotenv::apply_nearest_env(bytes, env);
}

std::string text_or(const dotenv::Environment &env, std::string_view name,
                    std::string_view fallback) {
  return dotenv::utf8_value(env, name).value_or(std::string(fallback));
}

// An optional "+" then one or more ASCII digits, nothing else, no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Leading zeros are allowed, so the length says nothing: check each step instead.
    if (digit > max || value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

template <typename Number>
Number number_or(const dotenv::Environment &env, std::string_view name, Number fallback) {
  const auto value = dotenv::utf8_value(env, name);
  if (!value)
    return fallback;
  const auto parsed = parse_decimal(*value, std::numeric_limits<Number>::max());
  return parsed ? static_cast<Number>(*parsed) : fallback;
}

std::vector<std::string> origins(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto end = comma == std::string_view::npos ? list.size() : comma;
    const auto piece = text::trim_white_space(list.substr(start, end - start));
    if (!piece.empty())
      out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

} // namespace

Config read_config(const dotenv::Environment &env) {
  Config config;
  config.device_port = text_or(env, "DEVICE_PORT", "");
  config.device_vid = text::to_upper(text_or(env, "DEVICE_VID", DEFAULT_DEVICE_VID));
  config.device_pid = text::to_upper(text_or(env, "DEVICE_PID", DEFAULT_DEVICE_PID));
  config.device_baud = number_or(env, "DEVICE_BAUD", DEFAULT_DEVICE_BAUD);
  config.driver_port = number_or(env, "DRIVER_PORT", DEFAULT_DRIVER_PORT);
  config.driver_host = text_or(env, "DRIVER_HOST", DEFAULT_DRIVER_HOST);
  config.driver_cors_origins = origins(text_or(env, "DRIVER_CORS_ORIGINS", ""));
  const auto mock = text_or(env, "MCF_MOCK", "");
  config.mcf_mock = mock == "1" || mock == "true";
  config.driver_mode = text::to_lower(text_or(env, "DRIVER_MODE", "")) == "cloud"
                           ? DriverMode::Cloud
                           : DriverMode::Local;
  config.driver_wss_url = text_or(env, "DRIVER_WSS_URL", "");
  config.driver_api_key = text_or(env, "DRIVER_API_KEY", "");
  return config;
}

void load_user_env_file() {
  ProcessEnvironment env;
  const auto path = dotenv::user_env_path(env);
  const auto text = read_regular_file(path.c_str());
  if (!text || !text->complete)
    return;
  dotenv::apply_user_env(text->bytes, env);
}

Config load_config() {
  ProcessEnvironment env;
  load_nearest_env_file(env);
  load_user_env_file();
  return read_config(env);
}

const Config &get_config() {
  // A function-local static is built once; a call that comes during the first one waits.
  static const Config config = load_config();
  return config;
}

} // namespace tarvelo
