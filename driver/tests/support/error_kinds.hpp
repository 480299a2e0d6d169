#pragma once
// One error of each kind with what every boundary makes of it: the display text, and the
// HTTP status and body of the local API. The tests of each layer read the column they own,
// so a kind added or a text changed is changed here once.

#include "records/error.hpp"

#include <string_view>
#include <vector>

namespace tarvelo::testing {

struct ErrorKindCase {
  DriverError error;
  ErrorKind kind;
  std::string_view text;
  unsigned status;
  std::string_view body;
};

// The internal error's detail holds what a boundary must carry through unchanged and a JSON
// body must escape: quotes, a line feed, an accented letter.
inline const std::vector<ErrorKindCase> &error_kind_cases() {
  static const std::vector<ErrorKindCase> cases = {
      {DriverError::device_not_connected("Module MCF introuvable (VID=03EB PID=6119)"),
       ErrorKind::DeviceNotConnected,
       "Module MCF non connecté : Module MCF introuvable (VID=03EB PID=6119)", 503,
       R"j({"code":"DEVICE_NOT_CONNECTED","message":"Module MCF non connecté : Module MCF introuvable (VID=03EB PID=6119)"})j"},
      {DriverError::serial("Trame trop courte : 3 octets (min 14)"), ErrorKind::Serial,
       "Erreur série : Trame trop courte : 3 octets (min 14)", 503,
       R"j({"code":"SERIAL_ERROR","message":"Erreur série : Trame trop courte : 3 octets (min 14)"})j"},
      {DriverError::nak(), ErrorKind::Nak, "MCF : requête invalide (NAK)", 400,
       R"j({"code":"MCF_NAK","message":"MCF : requête invalide (NAK)"})j"},
      {DriverError::timeout(), ErrorKind::Timeout, "Timeout : pas de réponse du MCF dans les 30s",
       504, R"j({"code":"MCF_TIMEOUT","message":"Timeout : pas de réponse du MCF dans les 30s"})j"},
      {DriverError::mcf_app("Ouverture facture refusée : "), ErrorKind::McfApp,
       "Erreur MCF : Ouverture facture refusée : ", 422,
       R"j({"code":"MCF_APP_ERROR","message":"Erreur MCF : Ouverture facture refusée : "})j"},
      {DriverError::validation(""), ErrorKind::Validation, "Validation : ", 400,
       R"j({"code":"VALIDATION_ERROR","message":"Validation : "})j"},
      {DriverError::internal("a \"q\"\nné"), ErrorKind::Internal, "Erreur interne : a \"q\"\nné",
       500, R"j({"code":"INTERNAL_ERROR","message":"Erreur interne : a \"q\"\nné"})j"},
  };
  return cases;
}

} // namespace tarvelo::testing
