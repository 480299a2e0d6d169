/*
 * Builds DriverError values through named constructors and renders them as display text: a French
 * prefix chosen by the kind, then the carried text.
 */
#include "records/error.hpp"

namespace tarvelo {

DriverError DriverError::device_not_connected(std::string text) {
  return {ErrorKind::DeviceNotConnected, std::move(text)};
}
DriverError DriverError::serial(std::string text) { return {ErrorKind::Serial, std::move(text)}; }
DriverError DriverError::nak() { return {ErrorKind::Nak, {}}; }
DriverError DriverError::timeout() { return {ErrorKind::Timeout, {}}; }
DriverError DriverError::mcf_app(std::string text) { return {ErrorKind::McfApp, std::move(text)}; }
DriverError DriverError::validation(std::string text) {
  return {ErrorKind::Validation, std::move(text)};
}
DriverError DriverError::internal(std::string text) {
  return {ErrorKind::Internal, std::move(text)};
}

void DriverError::format_to(std::string &sink) const {
  switch (kind_) {
  case ErrorKind::DeviceNotConnected:
    sink += "Module MCF non connecté : ";
    break;
  case ErrorKind::Serial:
    sink += "Erreur série : ";
    break;
  // Nak and Timeout return before appending `text_`, since their constructors leave it empty;
  // their display is the fixed phrase alone.
  case ErrorKind::Nak:
    sink += "MCF : requête invalide (NAK)";
    return;
  case ErrorKind::Timeout:
    sink += "Timeout : pas de réponse du MCF dans les 30s";
    return;
  case ErrorKind::McfApp:
    sink += "Erreur MCF : ";
    break;
  case ErrorKind::Validation:
    sink += "Validation : ";
    break;
  case ErrorKind::Internal:
    sink += "Erreur interne : ";
    break;
  }
  sink += text_;
}

// Goes through format_to, so both give the same text: validation("x") gives "Validation : x".
std::string DriverError::to_string() const {
  std::string out;
  format_to(out);
  return out;
}

} // namespace tarvelo
