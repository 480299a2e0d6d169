#pragma once
// Long and deeply nested inputs for the readers' tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo::testing {

// `unit` written `count` times.
inline std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    out += unit;
  return out;
}

} // namespace tarvelo::testing
