#pragma once
// The one JSON writer of the service: compact output, objects in byte-wise key order
// unless built as an ordered object, strings escaped one fixed way.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvelo::json {

class Value {
public:
  using Array = std::vector<Value>;
  // Written with keys in byte-wise ascending order.
  using Object = std::map<std::string, Value, std::less<>>;
  // Written in the order given (for messages whose member order is fixed).
  using Ordered = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char *s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Ordered o) : v_(std::move(o)) {}

  using Variant = std::variant<std::nullptr_t, bool, std::string, Array, Object, Ordered>;
  const Variant &variant() const { return v_; }

private:
  Variant v_ = nullptr;
};

// Appends `text` as a JSON string literal.
void write_string(std::string &out, std::string_view text);
// Appends the compact text of `value`.
void write(std::string &out, const Value &value);
std::string to_string(const Value &value);

} // namespace tarvelo::json
