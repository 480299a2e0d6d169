// The answers whose bytes are built once: each must be byte for byte what the general road
// (a Beast response decorated by the CORS policy, then serialised) writes for it.
#include "config/config.hpp"
#include "server/cors.hpp"
#include "server/framing.hpp"
#include "server/health.hpp"

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tarvelo::server {
namespace {

std::string flatten(const FixedAnswerBytes &bytes) {
  std::string wire(bytes.size(), '\0');
  boost::asio::buffer_copy(boost::asio::buffer(wire), bytes.pieces());
  return wire;
}

// The same answer by the general road.
std::string general(const CorsPolicy &cors, std::optional<std::string_view> origin,
                    const std::string &body, unsigned version, bool keep_alive, bool head) {
  Response response = json_text_response(http::status::ok, body);
  cors.decorate(response, origin);
  if (head) {
    response.body().clear(); // the length stays that of the body
  }
  response.version(version);
  response.keep_alive(keep_alive);
  std::string wire;
  serialize_response(response, wire);
  return wire;
}

TEST(FixedAnswer, WritesTheBytesOfTheGeneralRoad) {
  struct Case {
    std::vector<std::string> origins;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{}, "https://pos.example"},
      {{"*"}, "https://pos.example"},
      {{"https://a.example", "https://b.example"}, "https://b.example"},
      {{"https://a.example", "https://b.example"}, "https://B.example"},
      {{"https://a.example", "https://b.example"}, std::nullopt},
      {{"bad\x01item"}, "bad\x01item"}, // every item skipped: no origin allowed
  };
  const std::string body = R"({"status":"ok"})";
  for (const Case &c : cases) {
    const CorsPolicy cors = CorsPolicy::from_origins(c.origins);
    for (const unsigned version : {10U, 11U})
      for (const bool keep_alive : {false, true})
        for (const bool head : {false, true}) {
          SCOPED_TRACE(::testing::Message() << c.origin.value_or("<none>") << " HTTP/" << version
                                            << " keep-alive " << keep_alive << " head " << head);
          const FixedAnswerBytes bytes(cors.fixed_lines(c.origin), body, version, keep_alive, head);
          EXPECT_EQ(flatten(bytes), general(cors, c.origin, body, version, keep_alive, head));
        }
  }
}

// The body written per request is the report of its own time, whatever the configured texts
// hold (the timestamp's key among them, quoted).
TEST(HealthBody, IsTheReportOfItsTime) {
  Config quoted;
  quoted.device_pid = R"(6119","timestamp":"2026-01-01T00:00:00+00:00)";
  quoted.device_vid = "AB\\CD\n";
  quoted.mcf_mock = true;
  const std::regex stamp(
      R"re("timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")re");
  const std::chrono::system_clock::time_point epoch{};
  for (const Config &config : {Config{}, quoted}) {
    std::string body;
    HealthBody(config).write(body);
    // The last timestamp member is the report's own: in the configured texts quotes are
    // escaped.
    std::smatch last;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), stamp);
         it != std::sregex_iterator(); ++it)
      last = *it;
    ASSERT_FALSE(last.empty()) << body;
    const std::string at_epoch =
        body.substr(0, static_cast<std::size_t>(last.position(1))) + format_rfc3339_utc(epoch) +
        body.substr(static_cast<std::size_t>(last.position(1) + last.length(1)));
    EXPECT_EQ(at_epoch, json::to_string(health_report(config, epoch)));
  }
}

} // namespace
} // namespace tarvelo::server
