#pragma once
// An in-memory environment for the grammars, so tests never touch the process's own.

#include "config/dotenv.hpp"

#include <map>
#include <string>

namespace tarvelo::testing {

class FakeEnvironment final : public dotenv::Environment {
public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::map<std::string, std::string> vars) : vars(std::move(vars)) {}

  std::optional<std::string> get(std::string_view name) const override {
    const auto it = vars.find(std::string(name));
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  }
  void set(std::string_view name, std::string_view value) override {
    vars[std::string(name)] = std::string(value);
  }

  std::map<std::string, std::string> vars;
};

} // namespace tarvelo::testing
