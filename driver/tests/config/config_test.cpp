/*
 * Tests configuration reading in two layers. read_config turns a map held by FakeEnvironment into
 * a Config, so the value rules are checked without touching the process. load_config works on the
 * real environment and real .env files, with the LoadConfig fixture running each test in a scratch
 * folder and removing the service's variables. get_config is checked to hand the same record to
 * all threads.
 */
#include "config/config.hpp"

#include "fake_environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarvelo {
namespace {

using Vars = std::map<std::string, std::string>;

Config read(Vars vars) { return read_config(testing::FakeEnvironment(std::move(vars))); }

TEST(ReadConfig, DefaultsWithoutVariables) {
  const Config c = read({});
  EXPECT_EQ(c.device_port, "");
  EXPECT_EQ(c.device_vid, "03EB");
  EXPECT_EQ(c.device_pid, "6119");
  EXPECT_EQ(c.device_baud, 115200u);
  EXPECT_EQ(c.driver_port, 38917);
  EXPECT_EQ(c.driver_host, "127.0.0.1");
  EXPECT_TRUE(c.driver_cors_origins.empty());
  EXPECT_FALSE(c.mcf_mock);
  EXPECT_EQ(c.driver_mode, DriverMode::Local);
  EXPECT_EQ(c.driver_wss_url, "");
  EXPECT_EQ(c.driver_api_key, "");
}

TEST(ReadConfig, TextSettings) {
  struct Case {
    const char *var;
    std::string value;
    std::string Config::*field;
    std::string want;
  };
  // Text values keep their blanks, and an empty value stays empty. Only VID and PID are
  // upper-cased, with full Unicode mapping, so ß becomes SS. A value that is not UTF-8 counts as
  // unset and gives the default: 6119 for PID, empty for the key.
  const Case cases[] = {
      {"DEVICE_PORT", " /dev/ttyACM0 ", &Config::device_port, " /dev/ttyACM0 "},
      {"DEVICE_VID", "03eb", &Config::device_vid, "03EB"},
      {"DEVICE_VID", "", &Config::device_vid, ""},
      {"DEVICE_VID", " zz\xC3\x9F", &Config::device_vid, " ZZSS"}, // full mapping: ß -> SS
      {"DEVICE_PID", "6119a", &Config::device_pid, "6119A"},
      {"DEVICE_PID", "\xFF", &Config::device_pid, "6119"}, // not UTF-8: unset
      {"DRIVER_HOST", "", &Config::driver_host, ""},
      {"DRIVER_HOST", "not an address ", &Config::driver_host, "not an address "},
      {"DRIVER_WSS_URL", "wss://x/y", &Config::driver_wss_url, "wss://x/y"},
      {"DRIVER_API_KEY", "k\xC3\xA9y", &Config::driver_api_key, "k\xC3\xA9y"},
      {"DRIVER_API_KEY", "\xC3", &Config::driver_api_key, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read({{c.var, c.value}}).*c.field, c.want) << c.var << "=" << c.value;
}

TEST(ReadConfig, NumberSettings) {
  struct Case {
    std::string value;
    std::uint32_t baud;
    std::uint16_t port;
  };
  // Only ASCII digits with at most one leading '+' are read, and leading zeros are allowed;
  // anything else, '-0' included, gives the default. Each field checks its own range: 65536 fits
  // the 32-bit baud but not the 16-bit port, which falls back to 38917, and 4294967296 overflows
  // both.
  const Case cases[] = {
      {"+9600", 9600, 9600},
      {"009600", 9600, 9600},
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"65536", 65536, 38917},
      {"000000000000000065535", 65535, 65535},
      {"4294967295", 4294967295u, 38917},
      {"4294967296", 115200, 38917},
      {"99999999999999999999999", 115200, 38917},
      {" 9600", 115200, 38917},
      {"9600 ", 115200, 38917},
      {"-9600", 115200, 38917},
      {"-0", 115200, 38917},
      {"9,600", 115200, 38917},
      {"+", 115200, 38917},
      {"++1", 115200, 38917},
      {"", 115200, 38917},
      {"\xD9\xA3", 115200, 38917}, // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto &c : cases) {
    // Both variables get the same text, so each row compares the ranges of the two fields.
    const Config config = read({{"DEVICE_BAUD", c.value}, {"DRIVER_PORT", c.value}});
    EXPECT_EQ(config.device_baud, c.baud) << c.value;
    EXPECT_EQ(config.driver_port, c.port) << c.value;
  }
}

TEST(ReadConfig, CorsOrigins) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Origins are split at commas, and each piece is trimmed of Unicode white space, including
  // no-break space, tab and line feed. Empty pieces are dropped and inner blanks are kept.
  const Case cases[] = {
      {" a , ,b,", {"a", "b"}},
      {",,,", {}},
      {"", {}},
      {"http://x:1", {"http://x:1"}},
      {"\xC2\xA0https://b\t,\nhttps://a ", {"https://b", "https://a"}},
      {"a b,c", {"a b", "c"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read({{"DRIVER_CORS_ORIGINS", c.value}}).driver_cors_origins, c.want) << c.value;
}

TEST(ReadConfig, FlagAndMode) {
  struct Case {
    std::string value;
    bool mock;
    DriverMode mode;
  };
  // MCF_MOCK is on only for exactly "1" or "true". DRIVER_MODE matches cloud in any letter case
  // but is not trimmed, and any other value gives Local.
  const Case cases[] = {
      {"1", true, DriverMode::Local},       {"true", true, DriverMode::Local},
      {"TRUE", false, DriverMode::Local},   {"yes", false, DriverMode::Local},
      {" 1", false, DriverMode::Local},     {"1 ", false, DriverMode::Local},
      {"0", false, DriverMode::Local},      {"", false, DriverMode::Local},
      {"cloud", false, DriverMode::Cloud},  {"Cloud", false, DriverMode::Cloud},
      {"CLOUD", false, DriverMode::Cloud},  {"cloud ", false, DriverMode::Local},
      {"remote", false, DriverMode::Local},
  };
  for (const auto &c : cases) {
    const Config config = read({{"MCF_MOCK", c.value}, {"DRIVER_MODE", c.value}});
    EXPECT_EQ(config.mcf_mock, c.mock) << c.value;
    EXPECT_EQ(config.driver_mode, c.mode) << c.value;
  }
}

// The process side: real files and the real environment. Every test starts from a
// scratch working folder and an environment without the service's variables.
class LoadConfig : public ::testing::Test {
protected:
  // HOME and XDG_CONFIG_HOME are in the list because they choose where the user file is looked
  // for.
  static constexpr std::array VARS = {
      "DEVICE_PORT",    "DEVICE_VID",          "DEVICE_PID", "DEVICE_BAUD", "DRIVER_PORT",
      "DRIVER_HOST",    "DRIVER_CORS_ORIGINS", "MCF_MOCK",   "DRIVER_MODE", "DRIVER_WSS_URL",
      "DRIVER_API_KEY", "XDG_CONFIG_HOME",     "HOME"};

  void SetUp() override {
    for (const char *var : VARS) {
      if (const char *value = std::getenv(var))
        saved_[var] = value;
      ::unsetenv(var);
    }
    old_cwd_ = std::filesystem::current_path();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tarvelo-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The working folder sits one level under root_, leaving root_ free for a parent .env that the
    // walk upwards can reach.
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::current_path(root_ / "work");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }

  void TearDown() override {
    // The working folder lies inside root_, so the test leaves it before root_ is removed.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
    // Unsetting every listed variable first also clears any that a test set without a saved value
    // to restore.
    for (const char *var : VARS)
      ::unsetenv(var);
    for (const auto &[var, value] : saved_)
      ::setenv(var.c_str(), value.c_str(), 1);
  }

  void write(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path root_;

private:
  std::filesystem::path old_cwd_;
  std::map<std::string, std::string> saved_;
};

// The environment's E0E0 wins over both files. The nearest file gives PID, because the
// environment's value is not UTF-8, and it also gives DRIVER_HOST. The user file only fills
// DEVICE_PORT, which neither other source sets.
TEST_F(LoadConfig, PrecedenceEnvironmentNearestFileUserFile) {
  ::setenv("DEVICE_VID", "e0e0", 1);
  ::setenv("DEVICE_PID", "\xFF", 1); // not UTF-8: the nearest file replaces it
  write(root_ / "work/.env", "DEVICE_VID=f1f1\nDEVICE_PID=f1f2\nDRIVER_HOST=near\n");
  write(root_ / "home/.config/tarvelo-driver/.env",
        "DEVICE_VID=u1\nDEVICE_PID=u2\nDRIVER_HOST=user\nDEVICE_PORT=/dev/user\n");
  const Config c = load_config();
  EXPECT_EQ(c.device_vid, "E0E0");
  EXPECT_EQ(c.device_pid, "F1F2");
  EXPECT_EQ(c.driver_host, "near");
  EXPECT_EQ(c.device_port, "/dev/user");
  EXPECT_EQ(c.driver_port, DEFAULT_DRIVER_PORT);
  // Both files are applied to the process environment itself.
  EXPECT_STREQ(std::getenv("DEVICE_PORT"), "/dev/user");
  EXPECT_STREQ(std::getenv("DRIVER_HOST"), "near");
}

// A folder named .env is passed over, and the walk goes on up to root_/.env.
TEST_F(LoadConfig, EnvFolderPassedOverForParentFile) {
  std::filesystem::create_directories(root_ / "work/.env");
  write(root_ / ".env", "DEVICE_PORT=/dev/parent\n");
  EXPECT_EQ(load_config().device_port, "/dev/parent");
}

TEST_F(LoadConfig, SymlinkedEnvFileIsRead) {
  write(root_ / "elsewhere", "DEVICE_PORT=/dev/linked\n");
  std::filesystem::create_symlink(root_ / "elsewhere", root_ / "work/.env");
  EXPECT_EQ(load_config().device_port, "/dev/linked");
}

TEST_F(LoadConfig, OnlyTheNearestFileIsRead) {
  write(root_ / "work/.env", "DEVICE_PORT=/dev/near\n");
  write(root_ / ".env", "DEVICE_PORT=/dev/far\nDRIVER_HOST=far\n");
  const Config c = load_config();
  EXPECT_EQ(c.device_port, "/dev/near");
  // DRIVER_HOST from the farther file is ignored, so the default stands.
  EXPECT_EQ(c.driver_host, DEFAULT_DRIVER_HOST);
}

TEST_F(LoadConfig, UserFileUnderXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  write(root_ / "xdg/tarvelo-driver/.env", "DEVICE_PORT=/dev/xdg\n");
  write(root_ / "home/.config/tarvelo-driver/.env", "DEVICE_PORT=/dev/home\n");
  EXPECT_EQ(load_config().device_port, "/dev/xdg");
}

// An empty XDG_CONFIG_HOME yields a relative path, so the file is looked for under the working
// folder.
TEST_F(LoadConfig, EmptyXdgConfigHomeIsRelativeToWorkingFolder) {
  ::setenv("XDG_CONFIG_HOME", "", 1);
  write(root_ / "work/tarvelo-driver/.env", "DEVICE_PORT=/dev/relative\n");
  EXPECT_EQ(load_config().device_port, "/dev/relative");
}

TEST_F(LoadConfig, UserFileThatIsNoRegularFileIsSkipped) {
  // A FIFO in the file's place would block a plain read for ever.
  std::filesystem::create_directories(root_ / "home/.config/tarvelo-driver");
  ASSERT_EQ(::mkfifo((root_ / "home/.config/tarvelo-driver/.env").c_str(), 0600), 0);
  // Were the FIFO read, the test would hang here instead of failing.
  EXPECT_EQ(load_config().device_port, "");
}

// Eight threads ask at once and all must get the same address, so concurrent first calls still
// share one record.
TEST(GetConfig, OneRecordForEveryThread) {
  std::array<const Config *, 8> seen{};
  std::vector<std::thread> threads;
  for (auto &slot : seen)
    threads.emplace_back([&slot] { slot = &get_config(); });
  for (auto &thread : threads)
    thread.join();
  for (const Config *config : seen)
    EXPECT_EQ(config, &get_config());
}

} // namespace
} // namespace tarvelo
