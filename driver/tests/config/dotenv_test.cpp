/*
 * Tests the two .env readers and the two helpers that find their files, using a FakeEnvironment or
 * a probe callback instead of the real process. apply_nearest_env reads a shell-like grammar with
 * an export prefix, quotes, escapes, substitution and a byte bound per value, and it stops at the
 * first bad line. apply_user_env reads plain KEY=VALUE lines and skips those that do not fit. Both
 * keep any variable the environment already holds as UTF-8, and within a file the first line for a
 * key wins.
 */
#include "config/dotenv.hpp"

#include "fake_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarvelo::dotenv {
namespace {

using Vars = std::map<std::string, std::string>;
using namespace std::string_literals;

struct GrammarCase {
  const char *name;
  std::string file;
  Vars before;
  Vars after;
};

// gtest calls this PrintTo when a case fails, so the case's name is shown instead of its raw
// bytes.
void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.name; }

// Values exactly at NEAREST_VALUE_MAX_BYTES and one byte past it.
const std::string AT_BOUND(NEAREST_VALUE_MAX_BYTES, 'x');
const std::string PAST_BOUND(NEAREST_VALUE_MAX_BYTES + 1, 'x');

// "A0=x", then `lines` lines that each double the one before: A<i>="${A<i-1>}${A<i-1>}".
std::string doubling_file(int lines) {
  // A<i> holds 2^i bytes, so 39 lines would ask for vastly more than the bound. The case expects
  // only A0 to A16 (65536 bytes), so A17 is the first line past the bound and reading stops there.
  std::string file = "A0=x\n";
  for (int i = 1; i <= lines; ++i)
    file += "A" + std::to_string(i) + "=\"${A" + std::to_string(i - 1) + "}${A" +
            std::to_string(i - 1) + "}\"\n";
  return file;
}

// What the lines of doubling_file up to A<last> set.
Vars doubled_up_to(int last) {
  // The shift gives 2^i copies, for example 8 x's for A3.
  Vars vars;
  for (int i = 0; i <= last; ++i)
    vars["A" + std::to_string(i)] = std::string(std::size_t{1} << i, 'x');
  return vars;
}

// The cases fix these substitution rules. $NAME takes letters and digits, non-ASCII ones included,
// and ends at anything else, '_' and '/' among them. ${...} takes any text up to the brace, blanks
// included. Unset or non-UTF-8 variables give empty text. A $ with no name stays as it is. Only
// the environment and earlier lines are seen.
class NearestGrammar : public ::testing::TestWithParam<GrammarCase> {};

// Keys must start with a letter or '_' and hold only ASCII letters, digits, '_' and '.'. An export
// prefix is dropped, but export standing alone before '=' is itself a key.
TEST_P(NearestGrammar, SetsWhatTheFileSays) {
  const auto &c = GetParam();
  testing::FakeEnvironment env(c.before);
  // The whole map is compared, so a case also fails when the file sets a key it should not.
  apply_nearest_env(c.file, env);
  EXPECT_EQ(env.vars, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearestGrammar,
    ::testing::Values(
        // Lines, comments and the stop at the first bad line.
        GrammarCase{"BadLineStopsReading", "A=1\nB=2 3\nC=4\n", {}, {{"A", "1"}}},
        GrammarCase{"FirstLineWins", "A=1\nA=2\n", {}, {{"A", "1"}}},
        GrammarCase{"KeyAloneIsBad", "A=1\nKEY\nB=2\n", {}, {{"A", "1"}}},
        GrammarCase{
            "BlankAndCommentLines", "# c\n\n  \t\n   # indented 'quote\nA=1\n", {}, {{"A", "1"}}},
        GrammarCase{"EmptyFile", "", {}, {}},
        GrammarCase{"BlanksAroundEquals", "  A  =  1  \nB\t=\t2", {}, {{"A", "1"}, {"B", "2"}}},
        GrammarCase{"CrLfLineEnds", "A=1\r\nB='x\r\ny'\r\n", {}, {{"A", "1"}, {"B", "x\ny"}}},
        GrammarCase{"LoneCrIsOrdinary", "A=a\rb\n", {}, {{"A", "a\rb"}}},
        GrammarCase{"TrailingBlanksOnLastLine", "A=1 ", {}, {{"A", "1"}}},
        GrammarCase{"TrailingBlanksOnLastLineEven", "A=1  ", {}, {{"A", "1"}}},
        // Keys and the export prefix.
        GrammarCase{"ExportPrefix", "export KEY=v\n", {}, {{"KEY", "v"}}},
        GrammarCase{"KeyNamedExport", "export=1\nexport =2\n", {}, {{"export", "1"}}},
        GrammarCase{"ExportPrefixThenExportKey", "export export=3", {}, {{"export", "3"}}},
        GrammarCase{"KeyCharacters", "_a.B9=1\n", {}, {{"_a.B9", "1"}}},
        GrammarCase{"KeyStartingWithDigit", "9A=1\n", {}, {}},
        GrammarCase{"KeyWithDash", "A-B=1\n", {}, {}},
        GrammarCase{"NonAsciiKey", "\xC3\xA9=1\n", {}, {}},
        // Values.
        GrammarCase{"CommentAfterBlank", "KEY=a #note\n", {}, {{"KEY", "a"}}},
        GrammarCase{"HashInsideValue", "KEY=a#note\n", {}, {{"KEY", "a#note"}}},
        GrammarCase{"EmptyValue", "KEY=\nB=1", {}, {{"KEY", ""}, {"B", "1"}}},
        GrammarCase{"ValueStartingWithHash", "KEY=#x\nB= #y", {}, {{"KEY", ""}, {"B", ""}}},
        GrammarCase{"TabInsideValue", "KEY=a\tb\n", {}, {}},
        GrammarCase{
            "QuotesInsideComment", "A=1 # it's \"open\n B=2\n", {}, {{"A", "1"}, {"B", "2"}}},
        GrammarCase{"CommentAfterQuotes", "A=\"a b\"  # c\n", {}, {{"A", "a b"}}},
        GrammarCase{"SingleQuotesLiteral",
                    "KEY='$X \\n ${X} \"'\n",
                    {{"X", "x"}},
                    {{"X", "x"}, {"KEY", "$X \\n ${X} \""}}},
        GrammarCase{"DoubleQuoteEscapes",
                    "KEY=\"a b\\n\\\"\\$ \\\\\\'\\ \"\n",
                    {},
                    {{"KEY", "a b\n\"$ \\' "}}},
        GrammarCase{"UnknownEscapeInQuotes", "A=1\nKEY=\"\\t\"\n", {}, {{"A", "1"}}},
        GrammarCase{"PartsJoined", "KEY=a'b c'\"d\"e\n", {}, {{"KEY", "ab cde"}}},
        GrammarCase{"EscapedSpaceOutsideQuotes", "KEY=a\\ b\n", {}, {{"KEY", "a b"}}},
        GrammarCase{"EscapedLineFeedOutsideQuotes", "KEY=a\\nb\n", {}, {{"KEY", "a\nb"}}},
        GrammarCase{"UnknownEscapeOutsideQuotes", "KEY=\\x\n", {}, {}},
        GrammarCase{"BackslashAtEndOfValue", "KEY=a\\\nB=1\n", {}, {}},
        GrammarCase{"BackslashAtEndOfFile", "KEY=a\\", {}, {}},
        GrammarCase{"SeveralLines",
                    "KEY=\"one\ntwo\"\nB='x\n\ny'\nC=3\n",
                    {},
                    {{"KEY", "one\ntwo"}, {"B", "x\n\ny"}, {"C", "3"}}},
        GrammarCase{"UnfinishedDoubleQuote", "A=1\nK=\"abc\nB=2\n", {}, {{"A", "1"}}},
        GrammarCase{"UnfinishedSingleQuote", "K='abc", {}, {}},
        GrammarCase{"UnfinishedBrace", "K=${A\nB=1", {}, {}},
        GrammarCase{"UnfinishedBraceInQuotes", "K=\"${A\"\n", {}, {}},
        // Substitutions.
        GrammarCase{"BracedSubstitution", "B=${A}y", {{"A", "x"}}, {{"A", "x"}, {"B", "xy"}}},
        GrammarCase{"NameEndsAtSlash", "B=$A/y", {{"A", "x"}}, {{"A", "x"}, {"B", "x/y"}}},
        GrammarCase{"NameEndsAtUnderscore", "B=$A_y", {{"A", "x"}}, {{"A", "x"}, {"B", "x_y"}}},
        GrammarCase{"NameBeforeClosingQuote", "B=\"$A\"\n", {{"A", "x"}}, {{"A", "x"}, {"B", "x"}}},
        GrammarCase{"UnicodeName",
                    "B=$A\xC3\xA9\xD9\xA3-",
                    {{"A\xC3\xA9\xD9\xA3", "u"}},
                    {{"A\xC3\xA9\xD9\xA3", "u"}, {"B", "u-"}}},
        GrammarCase{"SeesEarlierLines",
                    "A=1\nB=${A}2\nC=\"$B\"",
                    {},
                    {{"A", "1"}, {"B", "12"}, {"C", "12"}}},
        GrammarCase{"UnsetIsEmpty", "K=a${NOPE}b$NOPE\n", {}, {{"K", "ab"}}},
        GrammarCase{"NotUtf8IsEmpty", "K=[$X]\n", {{"X", "\xFF"}}, {{"X", "\xFF"}, {"K", "[]"}}},
        GrammarCase{"DollarWithoutName", "K=a$-b$\n", {}, {{"K", "a$-b$"}}},
        GrammarCase{"BracedNameWithBlanksInQuotes",
                    "K=\"${A B}\"\n",
                    {{"A B", "odd"}},
                    {{"A B", "odd"}, {"K", "odd"}}},
        // The bound on a value: one that would pass it is a bad line, whatever builds it.
        GrammarCase{"DoublingStopsAtTheBound", doubling_file(39), {}, doubled_up_to(16)},
        GrammarCase{
            "PlainValueAtTheBound", "A=" + AT_BOUND + "\nB=1\n", {}, {{"A", AT_BOUND}, {"B", "1"}}},
        GrammarCase{"PlainValuePastTheBound", "A=1\nB=" + PAST_BOUND + "\nC=3\n", {}, {{"A", "1"}}},
        GrammarCase{
            "QuotedValuePastTheBound", "A=1\nB='" + PAST_BOUND + "'\nC=3\n", {}, {{"A", "1"}}},
        GrammarCase{"SubstitutionPastTheBound",
                    "A=1\nB=y$BIG\nC=3\n",
                    {{"BIG", AT_BOUND}},
                    {{"BIG", AT_BOUND}, {"A", "1"}}},
        GrammarCase{"EscapePastTheBound",
                    "A=1\nB=\"$BIG\\n\"\nC=3\n",
                    {{"BIG", AT_BOUND}},
                    {{"BIG", AT_BOUND}, {"A", "1"}}},
        // Never-replace, byte-order mark, non-UTF-8 bytes and NUL bytes.
        GrammarCase{"KeepsEnvironment", "A=file\n", {{"A", "env"}}, {{"A", "env"}}},
        GrammarCase{"KeepsEmptyEnvironment", "A=file\n", {{"A", ""}}, {{"A", ""}}},
        GrammarCase{"ReplacesNonUtf8", "A=file\n", {{"A", "\xC3("}}, {{"A", "file"}}},
        GrammarCase{"ByteOrderMark",
                    "\xEF\xBB\xBF"
                    "A=1\n",
                    {},
                    {{"A", "1"}}},
        GrammarCase{"ByteOrderMarkLater",
                    "A=1\n\xEF\xBB\xBF"
                    "B=2\n",
                    {},
                    {{"A", "1"}}},
        GrammarCase{"NonUtf8StopsAtItsLine", "A=1\nB=\xFF\nC=3\n", {}, {{"A", "1"}}},
        GrammarCase{"NonUtf8InComment", "A=1\n# \xC0\x80\nC=3\n", {}, {{"A", "1"}}},
        GrammarCase{"NonUtf8InLaterLineOfValue", "A=1\nB='x\ny\xFF'\nC=3\n", {}, {{"A", "1"}}},
        GrammarCase{"NulSkipsItsLineOnly",
                    "A=1\nB=x\0y\nC=\"p\0\nq\"\nD=4\n"s,
                    {},
                    {{"A", "1"}, {"D", "4"}}},
        GrammarCase{"NulInKeySkipsItsLineOnly",
                    "A=1\nB\0C=2\n\0D=3\nexport \0E=4\nF=5\n"s,
                    {},
                    {{"A", "1"}, {"F", "5"}}},
        GrammarCase{"NulInKeyThenBadValueStops", "A=1\nB\0C=2 3\nD=4\n"s, {}, {{"A", "1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

class UserGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(UserGrammar, SetsWhatTheFileSays) {
  const auto &c = GetParam();
  testing::FakeEnvironment env(c.before);
  apply_user_env(c.file, env);
  EXPECT_EQ(env.vars, c.after);
}

// The plain reader splits at the first '=', trims Unicode white space and trailing CRs from key
// and value, and drops one outer pair of matching quotes. It knows no export prefix, escapes,
// substitution or comments after a value. A line with no '=' or an empty key is skipped and
// reading goes on, and a NUL skips its line, but a single non-UTF-8 byte makes the whole file be
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserGrammar,
    ::testing::Values(
        GrammarCase{"TrimmedAndUnquoted", "  KEY = 'a b'  \n", {}, {{"KEY", "a b"}}},
        GrammarCase{"MismatchedQuotesKept", "K=\"a'\n", {}, {{"K", "\"a'"}}},
        GrammarCase{"TwoQuotesGiveEmpty", "K=\"\"\n", {}, {{"K", ""}}},
        GrammarCase{"OnlyOuterPairDropped", "K='a'b'\n", {}, {{"K", "a'b"}}},
        GrammarCase{"LoneQuoteKept", "K='\n", {}, {{"K", "'"}}},
        GrammarCase{"LinesThatDoNotFitAreSkipped", "=v\nnovalue\n  = x\nA=1\n", {}, {{"A", "1"}}},
        GrammarCase{"SplitAtFirstEquals", "KEY=a=b\n", {}, {{"KEY", "a=b"}}},
        GrammarCase{"NoCommentAfterValue", "KEY=a #b\n", {}, {{"KEY", "a #b"}}},
        GrammarCase{"NoExportPrefix", "export A=1\n", {}, {{"export A", "1"}}},
        GrammarCase{"NoEscapesOrSubstitution",
                    "K=$A \\n ${A}\n",
                    {{"A", "x"}},
                    {{"A", "x"}, {"K", "$A \\n ${A}"}}},
        GrammarCase{"CommentsBlankLinesAndCr",
                    "# c\n  #c2\n\n\t\nA=1\r\nB=2\r\r\nC=3",
                    {},
                    {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        GrammarCase{"EmptyValue", "A=\nB= ''", {}, {{"A", ""}, {"B", ""}}},
        GrammarCase{"UnicodeWhiteSpaceTrimmed",
                    "\xC2\xA0K\xE3\x80\x80=\xE2\x80\x83v\xC2\xA0\n",
                    {},
                    {{"K", "v"}}},
        GrammarCase{"FirstLineWins", "A=1\nA=2\n", {}, {{"A", "1"}}},
        GrammarCase{"KeepsEnvironment", "A=file\n", {{"A", "env"}}, {{"A", "env"}}},
        GrammarCase{"ReplacesNonUtf8", "A=file\n", {{"A", "\xFF"}}, {{"A", "file"}}},
        GrammarCase{"NonUtf8SkipsWholeFile", "A=1\nB=\xFF\n", {}, {}},
        GrammarCase{"NulSkipsItsLineOnly", "A=x\0y\nB\0=1\nC=3\n"s, {}, {{"C", "3"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The walk probes start/.env and then each parent's .env up to /.env. The first regular file wins,
// anything else present is passed over, and a failed lookup ends the walk with no result.
TEST(FindNearestEnv, WalksUpToTheFirstRegularFile) {
  using Entries = std::map<std::string, EntryKind>;
  struct Case {
    const char *name;
    Entries entries; // anything not listed is absent
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"InStart", {{"/a/b/.env", EntryKind::RegularFile}}, "/a/b/.env"},
      {"FolderPassedOver",
       {{"/a/b/.env", EntryKind::Other}, {"/a/.env", EntryKind::RegularFile}},
       "/a/.env"},
      {"NearestOnly",
       {{"/a/.env", EntryKind::RegularFile}, {"/.env", EntryKind::RegularFile}},
       "/a/.env"},
      {"AtRoot", {{"/.env", EntryKind::RegularFile}}, "/.env"},
      {"None", {}, std::nullopt},
      {"LookupFailureStops",
       {{"/a/b/.env", EntryKind::LookupFailed}, {"/a/.env", EntryKind::RegularFile}},
       std::nullopt},
  };
  for (const auto &c : cases) {
    std::vector<std::string> probed;
    // The callback records each path it is asked about and answers from the table, treating any
    // unlisted path as absent.
    const auto found = find_nearest_env("/a/b", [&](const std::filesystem::path &path) {
      probed.push_back(path.string());
      const auto it = c.entries.find(path.string());
      return it == c.entries.end() ? EntryKind::Absent : it->second;
    });
    EXPECT_EQ(found ? std::optional(found->string()) : std::nullopt, c.want) << c.name;
    // From /a/b there are three places to probe: /a/b/.env, /a/.env and /.env. A fourth probe
    // would mean a place probed twice or one past the root.
    EXPECT_LE(probed.size(), 3u) << c.name;
  }
}

TEST(UserEnvPath, FollowsXdgThenHomeThenEtc) {
  struct Case {
    Vars vars;
    const char *want;
  };
  // XDG_CONFIG_HOME is used when set and UTF-8, even when empty, which gives a relative path.
  // Otherwise HOME with .config is used, again even when empty; otherwise /etc. A trailing slash
  // is not doubled, and a non-UTF-8 value counts as unset.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/tarvelo-driver/.env"},
      {{{"XDG_CONFIG_HOME", "/cfg/"}}, "/cfg/tarvelo-driver/.env"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "tarvelo-driver/.env"},
      {{{"XDG_CONFIG_HOME", "/c\xFF"}, {"HOME", "/home/u/"}},
       "/home/u/.config/tarvelo-driver/.env"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/tarvelo-driver/.env"},
      {{{"HOME", ""}}, ".config/tarvelo-driver/.env"},
      {{{"HOME", "/h\xFF"}}, "/etc/tarvelo-driver/.env"},
      {{}, "/etc/tarvelo-driver/.env"},
  };
  for (const auto &c : cases) {
    const testing::FakeEnvironment env(c.vars);
    EXPECT_EQ(user_env_path(env), c.want);
  }
}

} // namespace
} // namespace tarvelo::dotenv
