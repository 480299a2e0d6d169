// Placeholder configuration until the .env files land: the environment only.
#include "config.hpp"

#include <cstdlib>

namespace tarvelo {

Config load_config() {
  Config c;
  if (const char *v = std::getenv("MCF_MOCK"))
    c.mcf_mock = std::string(v) == "1" || std::string(v) == "true";
  if (const char *v = std::getenv("DEVICE_PORT"))
    c.device_port = v;
  return c;
}

const Config &get_config() {
  static const Config config = load_config();
  return config;
}

} // namespace tarvelo
