#pragma once
// The one error type of the service, and the result type that carries it.

#include <expected>
#include <string>
#include <string_view>

namespace tarvelo {

enum class ErrorKind {
  DeviceNotConnected,
  Serial,
  Nak,
  Timeout,
  McfApp,
  Validation,
  Internal,
};

class DriverError {
public:
  static DriverError device_not_connected(std::string text);
  static DriverError serial(std::string text);
  static DriverError nak();
  static DriverError timeout();
  static DriverError mcf_app(std::string text);
  static DriverError validation(std::string text);
  static DriverError internal(std::string text);

  ErrorKind kind() const { return kind_; }
  // The carried text (empty for Nak and Timeout).
  const std::string &text() const { return text_; }

  // Appends the display text to `sink`.
  void format_to(std::string &sink) const;
  // The display text as an owned string.
  std::string to_string() const;

  bool operator==(const DriverError &) const = default;

private:
  DriverError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
};

// Same as DriverError::format_to, under the name the rest of the code base uses.
inline void format_driver_error(const DriverError &error, std::string &sink) {
  error.format_to(sink);
}

template <class T> using Result = std::expected<T, DriverError>;

} // namespace tarvelo
