/*
 * Tests the log filter in four steps: the directive grammar, how a whole setting becomes an
 * ordered list of directives, how admits decides an event by level, target and spans, and
 * most_verbose. describe flattens each parsed directive into a compact string, so each expected
 * result is one literal per case.
 */
#include "logging/logging_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::log {
namespace {

// Renders a directive as target[span{field=value;}]=level, with "*" when there is no target; the
// bracket part appears only when a span name or fields exist, which is why "[]=info" describes as
// "*=3" and "[request{}]" as "*[request]=5".
std::string describe(const Directive &d) {
  std::string out = d.target.value_or("*");
  if (d.span || !d.fields.empty()) {
    out += "[" + d.span.value_or("");
    if (!d.fields.empty()) {
      out += "{";
      for (const auto &f : d.fields)
        out += f.name + (f.value ? "=" + *f.value : "") + ";";
      out += "}";
    }
    out += "]";
  }
  // The level prints as the enum's integer; the cases fix off as 0 and error, warn, info, debug,
  // trace as 1 to 5, so "=5" marks a directive that admits every level.
  return out + "=" + std::to_string(static_cast<int>(d.level));
}

TEST(LogDirective, Grammar) {
  struct Case {
    const char *text;
    std::optional<std::string> want; // nullopt: invalid
  };
  const Case cases[] = {
      // A level alone, any case, or a digit.
      {"info", "*=3"},
      {"INFO", "*=3"},
      {"WaRn", "*=2"},
      {"3", "*=3"},
      {"0", "*=0"},
      {"5", "*=5"},
      {"off", "*=0"},
      {"  debug\t", "*=4"},
      {"6", "6=5"}, // not a level digit: a target
      // A target alone admits every level.
      {"tarvelo_driver", "tarvelo_driver=5"},
      {"tarvelo_driver::server", "tarvelo_driver::server=5"},
      {"my-crate", "my-crate=5"},
      {"_x", "_x=5"},
      {":x", ":x=5"},
      // Only the first character of a target is constrained.
      {"a.b", "a.b=5"},
      {"hyper.client::pool=debug", "hyper.client::pool=4"},
      {"a/b=warn", "a/b=2"},
      {"aé=info", "aé=3"},
      {"a b", "a b=5"},
      {"a.b[request]=debug", "a.b[request]=4"},
      // target=level; an empty level means trace.
      {"tarvelo_driver=debug", "tarvelo_driver=4"},
      {"tarvelo_driver=ERROR", "tarvelo_driver=1"},
      {"tarvelo_driver=2", "tarvelo_driver=2"},
      {"tarvelo_driver=", "tarvelo_driver=5"},
      // Blanks are trimmed around the whole directive only: here the level is " info", and
      // the target holds a trailing blank.
      {" tarvelo_driver = info", std::nullopt},
      {" tarvelo_driver = ", "tarvelo_driver =5"},
      // A level word in the target's place stands for no target.
      {"info=debug", "*=4"},
      // Span parts.
      {"[request]", "*[request]=5"},
      {"[request]=debug", "*[request]=4"},
      {"web[request]=info", "web[request]=3"},
      {"[request{method=GET}]=debug", "*[request{method=GET;}]=4"},
      {"[request{method uri=/health}]", "*[request{method;uri=/health;}]=5"},
      {"[{uri}]=warn", "*[{uri;}]=2"},
      {"[]=info", "*=3"},
      {"[request{}]", "*[request]=5"},
      // Invalid shapes.
      {"", std::nullopt},
      {"=info", std::nullopt},
      {"=", std::nullopt},
      {"tarvelo_driver=verbose", std::nullopt},
      {"tarvelo_driver==info", std::nullopt},
      {"tarvelo_driver=info=debug", std::nullopt},
      {"[request", std::nullopt},
      {"[request{method]", std::nullopt},
      {"[request{method}", std::nullopt},
      {"[request]x", std::nullopt},
      {"[request]=nope", std::nullopt},
      {"[request{=GET}]", std::nullopt},
      {"[request{method=}]", std::nullopt},
      {"é", std::nullopt},
      {".a", std::nullopt},
      {"/a=info", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto directive = parse_directive(c.text);
    // ASSERT rather than EXPECT: when validity differs there may be no directive to describe, so
    // the case must stop before it is dereferenced.
    ASSERT_EQ(directive.has_value(), c.want.has_value());
    if (directive) {
      EXPECT_EQ(describe(*directive), *c.want);
    }
  }
}

// from_setting falls back to info alone when the value is absent or is stray high bytes; an empty
// value or commas alone give no directives, so nothing is logged; empty pieces between commas are
// skipped.
TEST(LogFilter, Setting) {
  struct Case {
    const char *value; // null: absent
    std::vector<std::string> want;
  };
  // The last case shows the ordering: target directives longest first, then span directives with a
  // field condition before the bare span, then the global level; the later a=error takes the place
  // of a=warn.
  const Case cases[] = {
      {nullptr, {"*=3"}},
      {"", {}},
      {"\xff\xfe", {"*=3"}},
      {"warn", {"*=2"}},
      {"info,tarvelo_driver=verbose", {"*=3"}}, // one bad piece drops the whole value
      {"debug,=x", {"*=3"}},
      {"warn,,tarvelo_driver::ws_client=info,", {"tarvelo_driver::ws_client=3", "*=2"}},
      {"warn,my.crate=debug", {"my.crate=4", "*=2"}},
      {",,", {}},
      {" , ", {}},
      // Most specific first; a later equal directive replaces the earlier one.
      {"info,a=warn,abc=debug,a=error,[s{f}]=trace,[s]=off",
       {"abc=4", "a=1", "*[s{f;}]=5", "*[s]=0", "*=3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // from_setting returns a Filter, not an optional, so an invalid setting cannot fail here,
    // unlike Filter::parse below.
    const Filter filter = Filter::from_setting(c.value);
    std::vector<std::string> got;
    for (const auto &d : filter.directives())
      got.push_back(describe(d));
    EXPECT_EQ(got, c.want);
  }
}

// Targets match as a plain string prefix, not by path segment ("tarvelo" admits "tarvelo_driver").
// The longest matching target directive decides alone, even where it rejects what the global level
// would admit, and a target with no matching directive is left to the global level or rejected.
TEST(LogFilter, Matching) {
  const Field get_health[] = {{"method", "GET"}, {"uri", "/health"}};
  const Field post_bill[] = {{"method", "POST"}, {"uri", "/bill"}};
  // health and bill share the span name request but differ in field values; other has another name
  // and no fields, so the name condition and the field conditions can be tested apart.
  const Span health[] = {{"request", get_health}};
  const Span bill[] = {{"request", post_bill}};
  const Span other[] = {{"job", {}}};
  struct Case {
    const char *filter;
    Level level;
    const char *target;
    std::span<const Span> spans;
    bool want;
  };
  // A span directive needs a matching span on the event, and a field with a value must match it
  // exactly, while a bare field name only has to be present; http[request] needs both the target
  // and the span.
  const Case cases[] = {
      {"info", Level::Info, "tarvelo_driver", {}, true},
      {"info", Level::Error, "anything::else", {}, true},
      {"info", Level::Debug, "tarvelo_driver", {}, false},
      {"", Level::Error, "tarvelo_driver", {}, false},
      {"off", Level::Error, "tarvelo_driver", {}, false},
      {"trace", Level::Trace, "x", {}, true},
      // A target directive only: nothing of any other target.
      {"tarvelo_driver=debug", Level::Debug, "tarvelo_driver::server", {}, true},
      {"tarvelo_driver=debug", Level::Trace, "tarvelo_driver", {}, false},
      {"tarvelo_driver=debug", Level::Error, "http", {}, false},
      {"tarvelo_driver::server=info", Level::Info, "tarvelo_driver", {}, false},
      {"tarvelo_driver::server=info", Level::Info, "tarvelo_driver::server", {}, true},
      // A plain prefix of the target matches.
      {"tarvelo=info", Level::Info, "tarvelo_driver", {}, true},
      // The longer target decides before the shorter and before the global level.
      {"warn,tarvelo_driver::ws_client=info", Level::Info, "tarvelo_driver::ws_client", {}, true},
      {"warn,tarvelo_driver::ws_client=info", Level::Info, "tarvelo_driver::server", {}, false},
      {"warn,tarvelo_driver::ws_client=info", Level::Warn, "tarvelo_driver::server", {}, true},
      {"tarvelo_driver=error,tarvelo_driver::server=debug",
       Level::Debug,
       "tarvelo_driver::server",
       {},
       true},
      {"tarvelo_driver=error,tarvelo_driver::server=debug",
       Level::Warn,
       "tarvelo_driver",
       {},
       false},
      {"tarvelo_driver=off,info", Level::Error, "tarvelo_driver", {}, false},
      {"tarvelo_driver=off,info", Level::Info, "other", {}, true},
      // Dotted targets of other components.
      {"warn,my.crate=debug", Level::Debug, "my.crate::inner", {}, true},
      {"warn,my.crate=debug", Level::Debug, "my", {}, false},
      // Span conditions.
      {"[request]=debug", Level::Debug, "http", health, true},
      {"[request]=debug", Level::Debug, "http", {}, false},
      {"[request]=debug", Level::Debug, "http", other, false},
      {"info,[request{uri=/health}]=debug", Level::Debug, "http", health, true},
      {"info,[request{uri=/health}]=debug", Level::Debug, "http", bill, false},
      {"info,[request{uri=/health}]=debug", Level::Info, "http", bill, true},
      {"[request{method}]", Level::Trace, "http", bill, true},
      {"[request{status}]", Level::Trace, "http", bill, false},
      {"http[request]=debug", Level::Debug, "tarvelo_driver", health, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    const auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->admits(c.level, c.target, c.spans), c.want);
  }
}

// most_verbose gives the loosest level that any directive admits: debug from a=debug despite the
// global warn, Off with no directives, Info for the absent-setting fallback.
TEST(LogFilter, MostVerbose) {
  EXPECT_EQ(Filter::parse("warn,a=debug")->most_verbose(), LevelFilter::Debug);
  EXPECT_EQ(Filter::parse("")->most_verbose(), LevelFilter::Off);
  EXPECT_EQ(Filter::from_setting(nullptr).most_verbose(), LevelFilter::Info);
}

} // namespace
} // namespace tarvelo::log
