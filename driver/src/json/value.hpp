#pragma once
// A JSON value as read from text, before it is known what it stands for: numbers keep the
// kind they were written in, object members keep their order and their duplicates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvelo::json {

// A number as written: integers keep their exact value (unsigned when not negative), any
// other number is a `double`.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

inline double to_double(const Number &number) {
  return std::visit([](auto n) { return static_cast<double>(n); }, number);
}

class ParsedValue {
public:
  using Array = std::vector<ParsedValue>;
  using Member = std::pair<std::string, ParsedValue>;
  using Members = std::vector<Member>;
  // Integers are `std::uint64_t` when not negative and `std::int64_t` when negative; any
  // other number is a `double`.
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Members>;

  ParsedValue() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T &&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ParsedValue>)ParsedValue(T &&value)
      : v_(std::forward<T>(value)) {}

  const Variant &variant() const & { return v_; }
  Variant &variant() & { return v_; }

  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> T *get() { return std::get_if<T>(&v_); }
  template <class T> const T *get() const { return std::get_if<T>(&v_); }

  bool operator==(const ParsedValue &) const = default;

private:
  Variant v_ = nullptr;
};

} // namespace tarvelo::json
