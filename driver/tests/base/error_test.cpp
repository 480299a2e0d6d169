/*
 * Checks each listed DriverError factory against its kind and its display text. The text is a
 * fixed French prefix for each kind, followed by the given detail exactly as passed, including
 * quotes, a line feed, an empty detail or a trailing colon.
 */
#include "records/error.hpp"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

TEST(DriverError, DisplayTexts) {
  struct Case {
    DriverError error;
    ErrorKind kind;
    const char *want;
  };
  const Case cases[] = {
      {DriverError::device_not_connected("Module MCF introuvable (VID=03EB PID=6119)"),
       ErrorKind::DeviceNotConnected,
       "Module MCF non connecté : Module MCF introuvable (VID=03EB PID=6119)"},
      {DriverError::serial("Trame trop courte : 3 octets (min 14)"), ErrorKind::Serial,
       "Erreur série : Trame trop courte : 3 octets (min 14)"},
      {DriverError::nak(), ErrorKind::Nak, "MCF : requête invalide (NAK)"},
      {DriverError::timeout(), ErrorKind::Timeout, "Timeout : pas de réponse du MCF dans les 30s"},
      {DriverError::mcf_app("Ouverture facture refusée : "), ErrorKind::McfApp,
       "Erreur MCF : Ouverture facture refusée : "},
      {DriverError::validation(""), ErrorKind::Validation, "Validation : "},
      {DriverError::internal("a \"q\"\nné"), ErrorKind::Internal, "Erreur interne : a \"q\"\nné"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.want);
    // A sink that already holds text shows that format_driver_error appends the message to it
    // rather than replacing the string's contents.
    std::string sink = "> ";
    format_driver_error(c.error, sink);
    EXPECT_EQ(sink, std::string("> ") + c.want);
  }
}

} // namespace
} // namespace tarvelo
