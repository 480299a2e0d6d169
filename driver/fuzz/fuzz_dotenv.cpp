// The two .env grammars over any bytes: the nearest file (quotes, escapes, substitutions,
// values over several lines) and the user file (one KEY=VALUE a line).
#include "config/dotenv.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Set before the file, as the process's own environment would be: the file may read them
// in substitutions and must never replace them (BAD is not UTF-8, so it counts as unset).
const std::map<std::string, std::string, std::less<>> GIVEN{
    {"HOME", "/home/u"}, {"A", "x"}, {"DRIVER_PORT", "1"}, {"BAD", "\xff"}};

class MapEnvironment final : public tarvelo::dotenv::Environment {
public:
  std::optional<std::string> get(std::string_view name) const override {
    const auto found = values_.find(name);
    if (found == values_.end())
      return std::nullopt;
    return found->second;
  }
  void set(std::string_view name, std::string_view value) override {
    if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
      std::abort(); // the real environment cannot hold it
    values_[std::string(name)] = std::string(value);
  }

  bool keeps_given_values() const {
    for (const auto &[name, value] : GIVEN)
      if (name != "BAD" && values_.at(name) != value)
        return false;
    return true;
  }

private:
  std::map<std::string, std::string, std::less<>> values_ = GIVEN;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  MapEnvironment nearest;
  tarvelo::dotenv::apply_nearest_env(bytes, nearest);
  MapEnvironment user;
  tarvelo::dotenv::apply_user_env(bytes, user);
  if (!nearest.keeps_given_values() || !user.keeps_given_values())
    std::abort();
  (void)tarvelo::dotenv::user_env_path(user);
  return 0;
}
