// The pure pieces of the HTTP answers: error bodies, media types, timestamps, paths.
#include "error_kinds.hpp"
#include "server/health.hpp"
#include "server/http/errors.hpp"
#include "server/http/http.hpp"
#include "server/media_type.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvelo::server {
namespace {

// Each case from the shared error-kind table is checked for its status, the JSON content type and
// the exact body. The content-length check ties the header to the body actually produced, so a
// body that changes without its length following fails here.
TEST(ErrorToResponse, MapsEveryKindToItsStatusAndBody) {
  for (const auto &c : tarvelo::testing::error_kind_cases()) {
    // The cases carry no name of their own, so a failure is labelled with the expected body.
    SCOPED_TRACE(c.body);
    const Response response = error_to_response(c.error);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::content_length], std::to_string(response.body().size()));
  }
}

// A value passes only when its type is application/json or a subtype ending in +json, in any
// letter case, and every parameter after it is well formed. Any of these rejects the whole value:
// text/json, a longer subtype, a missing half, a parameter without a name or a value, trailing
// words, an unclosed quote, a non-ASCII byte or a DEL byte.
TEST(MediaType, AcceptsJsonAndJsonSuffixOnly) {
  struct Case {
    const char *value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/xml", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"", false},
      {"application/json; charset", false},
      {"application/json; =x", false},
      {"application/json garbage", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=ütf", false},
      {"application/json\x7f", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;
}

// The fraction is written with the fewest groups of three digits that still state it exactly. For
// example, 500ms gives ".500", 123456us gives ".123456" and 1ns gives ".000000001", while a zero
// fraction drops the point altogether.
TEST(Rfc3339, WritesTheShortestExactFraction) {
  using namespace std::chrono;
  // The base is a whole second, so the cases differ only in their fraction.
  const sys_seconds base = sys_days{2026y / 3 / 2} + 9h + 15min + 27s;
  struct Case {
    nanoseconds fraction;
    const char *want;
  };
  const Case cases[] = {
      {0ns, "2026-03-02T09:15:27+00:00"},
      {500ms, "2026-03-02T09:15:27.500+00:00"},
      {1ms, "2026-03-02T09:15:27.001+00:00"},
      {123456us, "2026-03-02T09:15:27.123456+00:00"},
      {418205us, "2026-03-02T09:15:27.418205+00:00"},
      {7us, "2026-03-02T09:15:27.000007+00:00"},
      {123456789ns, "2026-03-02T09:15:27.123456789+00:00"},
      {1ns, "2026-03-02T09:15:27.000000001+00:00"},
  };
  // duration_cast truncates each fraction to system_clock's tick before it is added to the base.
  for (const Case &c : cases)
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(base) +
                                 duration_cast<system_clock::duration>(c.fraction)),
              c.want);
}

// Only the path is kept. The query is cut at '?', and an absolute-form target loses its scheme and
// authority; it becomes "/" when nothing follows the authority. "*" passes through unchanged,
// percent escapes stay undecoded, and an authority-form target such as "localhost:443" yields an
// empty path.
TEST(TargetPath, DropsTheQueryAndTheAuthority) {
  struct Case {
    const char *target;
    const char *path;
  };
  const Case cases[] = {
      {"/health", "/health"},
      {"/health?x=1&y", "/health"},
      {"/health/", "/health/"},
      {"/", "/"},
      {"/a%20b?c", "/a%20b"},
      {"http://localhost:38917/info?z", "/info"},
      {"http://localhost:38917", "/"},
      {"http://localhost:38917?q", "/"},
      {"*", "*"},
      {"localhost:443", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(target_path(c.target), c.path) << c.target;
}

} // namespace
} // namespace tarvelo::server
