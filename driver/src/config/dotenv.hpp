#pragma once
// The two .env grammars and the search for the nearest .env file, kept free of I/O: they
// see the environment only through `Environment` and the file system only through a probe.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::dotenv {

// The most bytes one value of the nearest .env file may hold once its substitutions are
// expanded, far above any real setting. Each substitution can double a value, so a few
// dozen lines could otherwise ask for more memory than the machine has.
inline constexpr std::size_t NEAREST_VALUE_MAX_BYTES = 64 * 1024;

// The per-user file, under XDG_CONFIG_HOME, HOME/.config or /etc.
inline constexpr std::string_view USER_ENV_FILE = "tarvelo-driver/.env";

// The variables that a file reads and fills.
class Environment {
public:
  // The raw value of `name`, or nothing when it is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Sets or replaces `name`; never called with a NUL byte in the name or the value.
  virtual void set(std::string_view name, std::string_view value) = 0;

protected:
  ~Environment() = default;
};

// The value of `name` when it is set and valid UTF-8; a value that is not counts as unset.
std::optional<std::string> utf8_value(const Environment &env, std::string_view name);

// Applies the text of the nearest .env file: shell-like assignments with quotes, escapes
// and substitutions, read up to the first bad line (a value that would grow past
// NEAREST_VALUE_MAX_BYTES makes its line bad). Variables already set with a UTF-8
// value keep it; within the file the first assignment of a variable wins.
void apply_nearest_env(std::string_view bytes, Environment &env);

// Applies the text of the user file: one KEY=VALUE per line, no escapes or substitutions;
// lines that do not fit are skipped one by one, and a text that is not UTF-8 sets nothing.
void apply_user_env(std::string_view bytes, Environment &env);

// What the search learns about one directory entry (symbolic links followed).
enum class EntryKind { RegularFile, Absent, Other, LookupFailed };
using EntryProbe = std::function<EntryKind(const std::filesystem::path &)>;

// The first regular file named ".env" in `start` or one of its parents. Absent entries and
// entries that are no regular file (a ".env" folder) are passed over; a failed lookup ends
// the search without a file.
std::optional<std::filesystem::path> find_nearest_env(const std::filesystem::path &start,
                                                      const EntryProbe &probe);

// The user file: "tarvelo-driver/.env" under XDG_CONFIG_HOME (even when empty), else under
// HOME/.config, else under /etc; each variable only when set and valid UTF-8.
std::string user_env_path(const Environment &env);

} // namespace tarvelo::dotenv
