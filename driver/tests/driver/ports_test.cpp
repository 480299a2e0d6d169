// Port discovery through libudev, against device trees built with umockdev's testbed. The
// testbed only takes effect under umockdev's preload library, so each test started
// without it runs itself again under umockdev-wrapper and reports the outcome.
#include "config/config.hpp"
#include "driver/ports.hpp"
#include "driver/serial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ; the parent's environment is copied from it
// into the child's.
extern char **environ;

namespace tarvelo::mcf {

// Readable failures: the port as name, kind and USB details.
void PrintTo(const ListedPort &port, std::ostream *out) {
  // Indexed by the kind's integer value, so this order must follow PortKind's.
  static constexpr const char *kinds[] = {"Usb", "Pci", "Bluetooth", "Unknown"};
  *out << "{" << port.name << " " << kinds[static_cast<int>(port.kind)];
  // Ids print as four upper-case hex digits, e.g. 03EB:6119; an absent text prints none, so it
  // differs from an empty one in quotes.
  if (port.usb) {
    auto text = [](const std::optional<std::string> &value) {
      return value ? "\"" + *value + "\"" : std::string("none");
    };
    *out << fmt::format(" {:04X}:{:04X} serial={} manufacturer={} product={}", port.usb->vid,
                        port.usb->pid, text(port.usb->serial_number), text(port.usb->manufacturer),
                        text(port.usb->product));
  }
  *out << "}";
}

namespace {

using Pairs = std::initializer_list<std::pair<const char *, const char *>>;

// Set in the environment of the child that runs under the preload library.
constexpr const char *CHILD_MARK = "TARVELO_UNDER_UMOCKDEV";

// umockdev_in_mock_environment() only turns true once a testbed exists, so the child is
// recognised by its mark instead.
bool under_preload() { return std::getenv(CHILD_MARK) != nullptr; }

// Runs the current test again in a child under the preload library; its output is shown.
void rerun_under_umockdev() {
  // The child runs only this test, named suite.name in the filter, from the binary that
  // /proc/self/exe points to, with the parent's environment plus two entries. Its stdout and
  // stderr share one pipe, which is read to the end before the child is reaped.
  const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> env_text;
  for (char **entry = environ; *entry; ++entry)
    env_text.emplace_back(*entry);
  // A sanitizer build would otherwise refuse a preload library ahead of its runtime.
  env_text.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env_text.emplace_back(std::string(CHILD_MARK) + "=1");
  // Built only once env_text is complete: a later emplace_back could reallocate it and move short
  // strings, leaving these pointers dangling.
  std::vector<char *> envp;
  for (auto &entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string wrapper = "umockdev-wrapper";
  std::vector<char *> argv{wrapper.data(), const_cast<char *>(self.c_str()),
                           const_cast<char *>(filter.c_str()), nullptr};

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child = -1;
  const int spawned =
      ::posix_spawnp(&child, wrapper.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char chunk[4096];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
    output.append(chunk, static_cast<std::size_t>(got));
  ::close(out[0]);
  // Checked only after the pipe is drained and closed, so a failed spawn, which leaves nothing to
  // read, does not leave descriptors open when the assertion returns.
  ASSERT_EQ(spawned, 0) << "umockdev-wrapper could not be started";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Requiring one passed test catches a filter that matched nothing, which would still exit with
  // 0.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Must open each mocked-tree test: in the parent it runs the test again in the child and returns,
// so the body runs only under the preload library.
#define UNDER_MOCKED_TREE()                                                                        \
  if (!under_preload()) {                                                                          \
    rerun_under_umockdev();                                                                        \
    return;                                                                                        \
  }

// A testbed is created only in the child; in the parent testbed_ stays null and TearDown has
// nothing to release.
class MockedTree : public ::testing::Test {
protected:
  void SetUp() override {
    if (under_preload()) {
      testbed_ = umockdev_testbed_new();
      ASSERT_TRUE(umockdev_in_mock_environment()) << "umockdev's preload library is not loaded";
    }
  }
  void TearDown() override {
    if (testbed_)
      g_object_unref(testbed_);
  }

  // Adds a device; returns its sys path, for children to name as parent.
  std::string add(const char *subsystem, const char *name, const std::string &parent,
                  Pairs attributes, Pairs properties) {
    auto flatten = [](Pairs pairs) {
      std::vector<gchar *> flat;
      for (const auto &[key, value] : pairs) {
        flat.push_back(const_cast<gchar *>(key));
        flat.push_back(const_cast<gchar *>(value));
      }
      flat.push_back(nullptr);
      return flat;
    };
    auto attrs = flatten(attributes);
    auto props = flatten(properties);
    // An empty parent becomes null, giving a device with no parent. The returned path is copied
    // and freed, and a null one yields an empty string.
    gchar *path = umockdev_testbed_add_devicev(testbed_, subsystem, name,
                                               parent.empty() ? nullptr : parent.c_str(),
                                               attrs.data(), props.data());
    std::string syspath = path ? path : "";
    g_free(path);
    return syspath;
  }

  // The default ids 03eb:6119 are the ones a default Config looks for, as the missing-module
  // message shows.
  std::string usb_device(const char *name, const char *vid = "03eb", const char *pid = "6119") {
    return add("usb", name, "", {{"idVendor", vid}, {"idProduct", pid}},
               {{"DEVTYPE", "usb_device"}});
  }

  // A USB serial port with the ids and texts udev's rules give it.
  void usb_tty(const char *name, const char *devname, const std::string &parent, Pairs extra) {
    // DEVNAME and ID_BUS=usb come first and the caller's pairs follow, in the alternating
    // null-terminated form umockdev takes. The tty gets no attributes, and its returned path is
    // freed unread.
    std::vector<std::pair<const char *, const char *>> props{{"DEVNAME", devname},
                                                             {"ID_BUS", "usb"}};
    props.insert(props.end(), extra.begin(), extra.end());
    auto flat_props = std::vector<gchar *>();
    for (const auto &[key, value] : props) {
      flat_props.push_back(const_cast<gchar *>(key));
      flat_props.push_back(const_cast<gchar *>(value));
    }
    flat_props.push_back(nullptr);
    gchar *no_attrs[] = {nullptr};
    g_free(umockdev_testbed_add_devicev(testbed_, "tty", name, parent.c_str(), no_attrs,
                                        flat_props.data()));
  }

  UMockdevTestbed *testbed_ = nullptr;
};

// Runs the awaitable on its own io_context; run returns once the task is done, and by then the
// completion handler has stored its value.
template <class T> T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task),
                        [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.run();
  return std::move(*out);
}

// Properties as udev's rules set them for the MCF: lower-case hex ids, the short serial, and each
// text both \x-escaped and in a plain form with underscores. The expected details come from the
// escaped forms, decoded.
const Pairs MCF_TEXTS = {
    {"ID_VENDOR_ID", "03eb"},       {"ID_MODEL_ID", "6119"},
    {"ID_SERIAL_SHORT", "MCF0001"}, {"ID_VENDOR_ENC", "Atmel\\x20Corp."},
    {"ID_VENDOR", "Atmel_Corp."},   {"ID_MODEL_ENC", "e-MECeF\\x20MCF\\x2c\\x20v2"},
    {"ID_MODEL", "e-MECeF_MCF_v2"}};

// The kind follows the parent: PCI, USB, Bluetooth, and platform as Unknown, while tty0 with no
// parent is left out. The PCI port carries the MCF's ids and is listed first, yet only the USB one
// is chosen.
TEST_F(MockedTree, ListsEveryKindAndPicksOnlyUsb) {
  UNDER_MOCKED_TREE();
  // A PCI card whose port carries the MCF's ids: listed, never chosen.
  const std::string pci = add("pci", "0000:00:16.3", "", {}, {});
  add("tty", "ttyS4", pci, {},
      {{"DEVNAME", "/dev/ttyS4"}, {"ID_VENDOR_ID", "03eb"}, {"ID_MODEL_ID", "6119"}});
  usb_tty("ttyACM0", "/dev/ttyACM0", usb_device("1-1"), MCF_TEXTS);
  add("tty", "rfcomm0", add("bluetooth", "hci0", "", {}, {}), {}, {{"DEVNAME", "/dev/rfcomm0"}});
  add("tty", "ttyS0", add("platform", "serial8250", "", {}, {}), {}, {{"DEVNAME", "/dev/ttyS0"}});
  // A virtual terminal has no parent device and is no port.
  add("tty", "tty0", "", {}, {{"DEVNAME", "/dev/tty0"}});

  const UsbDetails mcf{0x03EB, 0x6119, "MCF0001", "Atmel Corp.", "e-MECeF MCF, v2"};
  const std::vector<ListedPort> want{
      {"/dev/ttyS4", PortKind::Pci, std::nullopt},
      {"/dev/ttyACM0", PortKind::Usb, mcf},
      {"/dev/rfcomm0", PortKind::Bluetooth, std::nullopt},
      {"/dev/ttyS0", PortKind::Unknown, std::nullopt},
  };
  auto listed = run_async(list_ports());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, want);

  EXPECT_EQ(find_port_by_vid_pid(Config{}), "/dev/ttyACM0");
}

// ttyACM7 sits under 1-1 and ttyACM1 under 1-2, so path order puts the higher name first. The
// blocking list, the lookup and detect_port agree on it.
TEST_F(MockedTree, TwoMatchingPortsGiveTheFirstInEnumerationOrder) {
  UNDER_MOCKED_TREE();
  // Enumeration follows the device paths, not the port names.
  usb_tty("ttyACM7", "/dev/ttyACM7", usb_device("1-1"), MCF_TEXTS);
  usb_tty("ttyACM1", "/dev/ttyACM1", usb_device("1-2"), MCF_TEXTS);
  auto listed = list_ports_job();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "/dev/ttyACM7");
  EXPECT_EQ(find_port_by_vid_pid(Config{}), "/dev/ttyACM7");
  EXPECT_EQ(run_async(detect_port()), "/dev/ttyACM7");
}

// Only four upper-case hex digits match: 3EB, 06119 and A1 find nothing though they name the same
// numbers, while 00A1 matches the lower-case 00a1 from udev.
TEST_F(MockedTree, ConfiguredIdsAreComparedAsFourUpperCaseDigits) {
  UNDER_MOCKED_TREE();
  usb_tty("ttyACM0", "/dev/ttyACM0", usb_device("1-1"), MCF_TEXTS);
  usb_tty("ttyUSB0", "/dev/ttyUSB0", usb_device("1-2", "0403", "00a1"),
          {{"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "00a1"}});
  struct Case {
    const char *vid;
    const char *pid;
    std::optional<std::string> want;
  } cases[] = {
      {"03EB", "6119", "/dev/ttyACM0"}, {"3EB", "6119", std::nullopt},
      {"03EB", "06119", std::nullopt},  {"0403", "00A1", "/dev/ttyUSB0"},
      {"0403", "A1", std::nullopt},
  };
  for (const auto &c : cases) {
    Config config;
    config.device_vid = c.vid;
    config.device_pid = c.pid;
    EXPECT_EQ(find_port_by_vid_pid(config), c.want) << c.vid << ":" << c.pid;
  }
}

TEST_F(MockedTree, NoMatchingPortMeansTheModuleIsMissing) {
  UNDER_MOCKED_TREE();
  const std::string pci = add("pci", "0000:00:16.3", "", {}, {});
  add("tty", "ttyS4", pci, {}, {{"DEVNAME", "/dev/ttyS4"}});
  EXPECT_EQ(run_async(detect_port()), std::nullopt);
  // Set to a known value, so the last check shows that failing to find the module leaves the
  // sequence counter alone.
  SEQ_COUNTER.store(0x50);
  auto port = open_port(Config{});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().to_string(),
            "Module MCF non connecté : Module MCF introuvable (VID=03EB PID=6119)");
  EXPECT_EQ(SEQ_COUNTER.load(), 0x50);
}

// An empty tree is a success with an empty list, not an error.
TEST_F(MockedTree, EmptyTreeListsNothing) {
  UNDER_MOCKED_TREE();
  auto listed = run_async(list_ports());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
}

// ttyUSB0's escaped vendor is not UTF-8 once decoded, so the plain ID_VENDOR is used as it is, and
// its model comes from the database entry. ttyUSB1 has no id properties, so its ids come from the
// parent's idVendor and idProduct; neither port has a serial.
TEST_F(MockedTree, UsbTextsFallBackInTheirOrder) {
  UNDER_MOCKED_TREE();
  const std::string ids_only = usb_device("1-1", "1a86", "7523");
  usb_tty("ttyUSB0", "/dev/ttyUSB0", ids_only,
          {{"ID_VENDOR_ID", "1a86"},
           {"ID_MODEL_ID", "7523"},
           {"ID_VENDOR_ENC", "\\xff\\xfe"}, // not UTF-8 once decoded: the plain form serves
           {"ID_VENDOR", "QinHeng"},
           {"ID_MODEL_FROM_DATABASE", "CH340 serial converter"}});
  // Without udev's rules the ids come from the USB device itself.
  usb_tty("ttyUSB1", "/dev/ttyUSB1", usb_device("1-2", "0403", "6001"),
          {{"ID_VENDOR_FROM_DATABASE", "Future Technology Devices"}});
  auto listed = list_ports_job();
  ASSERT_TRUE(listed);
  const std::vector<ListedPort> want{
      {"/dev/ttyUSB0", PortKind::Usb,
       UsbDetails{0x1A86, 0x7523, std::nullopt, "QinHeng", "CH340 serial converter"}},
      {"/dev/ttyUSB1", PortKind::Usb,
       UsbDetails{0x0403, 0x6001, std::nullopt, "Future Technology Devices", std::nullopt}},
  };
  EXPECT_EQ(*listed, want);
}

// Only a backslash, x and two hex digits of either case become a byte; short or non-hex escapes
// stay as written. With a doubled backslash before x41, the second backslash starts the escape and
// the first is kept.
TEST(UdevEscapes, DecodesHexPairsAndKeepsAnythingElse) {
  struct Case {
    std::string_view encoded;
    std::string_view want;
  } cases[] = {
      {"Atmel\\x20Corp.", "Atmel Corp."},
      {"\\x2c\\x2C", ",,"},
      {"plain", "plain"},
      {"\\x4", "\\x4"},
      {"\\xZZ", "\\xZZ"},
      {"\\\\x41", "\\A"},
      {"Soci\\xc3\\xa9t\\xc3\\xa9", "Société"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(decode_udev_escapes(c.encoded), c.want) << c.encoded;
}

} // namespace
} // namespace tarvelo::mcf
