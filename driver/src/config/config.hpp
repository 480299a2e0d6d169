#pragma once
// The process-wide configuration, read once from the environment and the .env files.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo {

enum class DriverMode { Local, Cloud };

inline constexpr const char *DEFAULT_DEVICE_VID = "03EB";
inline constexpr const char *DEFAULT_DEVICE_PID = "6119";
inline constexpr std::uint32_t DEFAULT_DEVICE_BAUD = 115200;
inline constexpr std::uint16_t DEFAULT_DRIVER_PORT = 38917;
inline constexpr const char *DEFAULT_DRIVER_HOST = "127.0.0.1";

namespace dotenv {
class Environment;
}

struct Config {
  std::string device_port;
  std::string device_vid = DEFAULT_DEVICE_VID;
  std::string device_pid = DEFAULT_DEVICE_PID;
  std::uint32_t device_baud = DEFAULT_DEVICE_BAUD;
  std::uint16_t driver_port = DEFAULT_DRIVER_PORT;
  std::string driver_host = DEFAULT_DRIVER_HOST;
  std::vector<std::string> driver_cors_origins;
  bool mcf_mock = false;
  DriverMode driver_mode = DriverMode::Local;
  std::string driver_wss_url;
  std::string driver_api_key;
};

// The one record of the process; the first call runs load_config (thread-safe).
const Config &get_config();

// Applies the nearest .env file and the user file to the environment, then reads the
// variables into a new record. Never fails.
Config load_config();

// Applies dotenv::USER_ENV_FILE to the process environment (the second step of load_config).
void load_user_env_file();

// The record as the variables of `env` give it, with a default for each missing or
// malformed value.
Config read_config(const dotenv::Environment &env);

} // namespace tarvelo
