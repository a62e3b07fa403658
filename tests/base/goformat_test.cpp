/*
 * Pins the exact text that the formatting, parsing, quoting and expansion helpers of base produce,
 * by tables of inputs and literal expected results. Durations are checked in both directions, up
 * to both ends of the 64-bit nanosecond range. The test of the local offset changes TZ for the
 * whole process and puts it back before it ends.
 */
#include "base/goformat.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDuration, MatchesTheHourMinuteSecondForm) {
  // Below one second the text has a single unit with a fraction, as in 1.5ms; from one minute on
  // the lower units are written even when zero, as in 10m0s. INT64_MIN has no positive counterpart
  // in 64 bits, so its row breaks if the sign is split off by plain negation.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(300), "300ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(300), "300ms"},
      {microseconds(1500), "1.5ms"},
      {seconds(20), "20s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {hours(6), "6h0m0s"},
      {milliseconds(120500), "2m0.5s"},
      {-hours(2), "-2h0m0s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(ParseDuration, AcceptsTheFullGrammar) {
  // The limit differs by sign: 9223372036854775808ns fits only with a minus. Micro may be written
  // with u, U+00B5 or U+03BC.
  const std::vector<std::pair<std::string, Duration>> ok = {
      {"0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5m", -minutes(5)},
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"10ns", nanoseconds(10)},
      {"0s", nanoseconds(0)},
      {"90.7s", milliseconds(90700)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& [text, want] : ok) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseDuration, RejectsMalformedTextsWithTheStandardMessages) {
  // In "3 s" the blank counts as part of the unit. 3000000h is 1.08e19 ns, above the limit of
  // about 9.22e18, and overflow is reported as an invalid duration.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"ten minutes", R"(time: invalid duration "ten minutes")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ParseBool, AcceptsOnlyTheStandardSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(t), false) << t;
  for (const char* t : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(t).has_value()) << t;
}

TEST(Quote, EscapesLikePercentQ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\u00e9 \u00b5s", "\"caf\u00e9 \u00b5s\""},
      {"\u00a0", R"("\u00a0")"},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
  EXPECT_EQ(QuoteList({"start", "stop"}), R"(["start" "stop"])");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(Expand, ReplacesShellReferences) {
  auto lookup = [](std::string_view name) -> std::string {
    if (name == "HOME") return "/root";
    if (name == "1") return "one";
    return "";
  };
  // A name takes as many letters as it can, so $HOMEX is not HOME followed by X, but a digit is a
  // name by itself, so $1x gives onex. A dollar sign with no name after it stays, and an unclosed
  // ${HOME loses only its ${.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$HOME/logs", "/root/logs"},
      {"${HOME}/logs", "/root/logs"},
      {"$HOMEX/logs", "/logs"},
      {"$1x", "onex"},
      {"a$", "a$"},
      {"$/x", "$/x"},
      {"${}x", "x"},
      {"${HOME", "HOME"},
      {"no refs", "no refs"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Expand(in, lookup), want) << in;
}

TEST(FormatTime, WritesEachLayoutInUtc) {
  // 2024-05-01T10:20:30.123456789Z, a Wednesday.
  const WallTime t = WallTime(std::chrono::duration_cast<WallTime::duration>(seconds(1714558830) + nanoseconds(123456789)));
  EXPECT_EQ(FormatTime(t, TimeLayout::kLogShort, true), "2024/05/01 10:20:30");
  // Digits beyond the layout's precision are cut, not rounded: 123456789 ns would round to
  // .123457.
  EXPECT_EQ(FormatTime(t, TimeLayout::kLogMicro, true), "2024/05/01 10:20:30.123456");
  EXPECT_EQ(FormatTime(t, TimeLayout::kRFC3339, true), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatTime(t, TimeLayout::kRFC3339Nano, true), "2024-05-01T10:20:30.123456789Z");
  // The UTC flag is false here, yet the text must be in GMT whatever the zone of the machine.
  EXPECT_EQ(FormatTime(t, TimeLayout::kHTTPDate, false), "Wed, 01 May 2024 10:20:30 GMT");
  EXPECT_EQ(FormatTime(t, TimeLayout::kTimestampPair, true), "2024-05-01T10:20:30.123Z");
  EXPECT_EQ(FormatTime(t, TimeLayout::kRotatedName, true), "2024-05-01T10-20-30.123");
  const WallTime whole = WallTime(seconds(1714558830));
  EXPECT_EQ(FormatTime(whole, TimeLayout::kRFC3339Nano, true), "2024-05-01T10:20:30Z");
}

TEST(FormatTime, WritesTheLocalOffset) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // In a POSIX TZ text the number counts hours west of UTC, and no summer time is named, so even
  // in May 10:20:30 UTC becomes 05:20:30 -05:00.
  setenv("TZ", "EST5", 1);
  tzset();
  const WallTime t = WallTime(seconds(1714558830));
  EXPECT_EQ(FormatTime(t, TimeLayout::kRFC3339), "2024-05-01T05:20:30-05:00");
  EXPECT_EQ(FormatTime(t, TimeLayout::kTimestampPair), "2024-05-01T05:20:30.000-0500");
  // Later tests in the process would otherwise run in this zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(JSONQuote, EscapesAsTheWireFormsSay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\x01\x7f", "\"\\n\\r\\t\\u0001\x7f\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\u00e9\u2028", "\"\u00e9\\u2028\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JSONQuote(in), want) << in;
}

}  // namespace
}  // namespace base
