/*
 * Checks how a plugin's log lines are read and written. ParseJSONLine accepts a line only when it
 * is one JSON object with text under the three "@" keys and a strict timestamp; otherwise it gives
 * nullopt. PlainLineLevel finds the level of a line that has only a bracketed prefix.
 * FormatJSONLine is tested by parsing its output again, so the two sides must change together.
 */
#include "pluginkit/logline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pluginkit {
namespace {

TEST(JSONLine, TimestampForms) {
  struct Case {
    std::string timestamp;
    std::optional<std::string> pair;  // nullopt: the line is not a JSON entry
  };
  // Accepted input has exactly six fraction digits and ends in Z or an offset with a colon. The
  // result keeps three digits, drops the colon and turns +00:00 into Z. Dates are checked against
  // the calendar: February 29 passes in 2024 and fails in 2023.
  const Case cases[] = {
      {"2024-05-01T10:20:30.123456Z", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01T10:20:30.999999+02:00", "2024-05-01T10:20:30.999+0200"},  // truncated, not rounded
      {"2024-05-01T10:20:30.000001-05:30", "2024-05-01T10:20:30.000-0530"},
      {"2024-05-01T10:20:30.123456+00:00", "2024-05-01T10:20:30.123Z"},
      {"2024-02-29T23:59:59.000000Z", "2024-02-29T23:59:59.000Z"},
      {"2024-05-01T10:20:30.12345Z", std::nullopt},   // five fraction digits
      {"2024-05-01T10:20:30.1234567Z", std::nullopt}, // seven
      {"2024-05-01T10:20:30Z", std::nullopt},
      {"2024-05-01 10:20:30.123456Z", std::nullopt},
      {"2024-13-01T10:20:30.123456Z", std::nullopt},
      {"2023-02-29T10:20:30.123456Z", std::nullopt},
      {"2024-05-01T24:00:00.000000Z", std::nullopt},
      {"2024-05-01T10:20:30.123456+0200", std::nullopt},
      {"2024-05-01T10:20:30.123456", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string line = R"({"@level":"info","@message":"m","@timestamp":")" + c.timestamp + R"("})";
    std::optional<JSONLine> got = ParseJSONLine(line);
    // Stops the test on a mismatch, so the `*c.pair` below is not read when it is empty.
    ASSERT_EQ(got.has_value(), c.pair.has_value()) << c.timestamp;
    if (got) {
      EXPECT_EQ(got->timestamp, *c.pair) << c.timestamp;
    }
  }
}

TEST(JSONLine, KeysAndValues) {
  std::optional<JSONLine> got = ParseJSONLine(
      R"({"@timestamp":"2024-05-01T10:20:30.123456Z","b":2,"@message":"hello","a":"x y","@level":" ERROR ","c":{"d":[true,null]}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->level, " ERROR ");  // kept as written; ParseLevel decides
  EXPECT_EQ(got->message, "hello");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs come out sorted by key although "b" was written before "a", and the "@" keys are
  // left out. Text values lose their quotes; other values stay as compact JSON.
  EXPECT_EQ(got->pairs, (Pairs{{"a", "x y"}, {"b", "2"}, {"c", R"({"d":[true,null]})"}}));

  // Not entries: not an object, a missing or non-text "@" key, text after the object.
  for (const char* line : {
           R"(["@level","info"])",
           R"({"@level":"info","@message":"m"})",
           R"({"@level":3,"@message":"m","@timestamp":"2024-05-01T10:20:30.123456Z"})",
           R"({"@level":"info","@message":null,"@timestamp":"2024-05-01T10:20:30.123456Z"})",
           R"({"@level":"info","@message":"m","@timestamp":"2024-05-01T10:20:30.123456Z"} trailing)",
           "[INFO] plain",
           "",
       }) {
    EXPECT_FALSE(ParseJSONLine(line)) << line;
  }
}

TEST(JSONLine, WrittenLinesParseBack) {
  // Microseconds since the epoch, 2024-05-01T10:20:30.123456 in UTC.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1714558830123456));
  // "odd" has no value after it; it must come back below with an empty one instead of being lost.
  std::string line = FormatJSONLine(base::LogLevel::kWarn, "disk \"full\"\n", t, {"path", "/var", "odd"});
  // The message ends in a line break, which has to be escaped, since a reader that splits on line
  // breaks would see two entries.
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one physical line";
  std::optional<JSONLine> got = ParseJSONLine(line);
  ASSERT_TRUE(got) << line;
  EXPECT_EQ(ParseLevel(got->level), base::LogLevel::kWarn);
  EXPECT_EQ(got->message, "disk \"full\"\n");
  // The local zone decides the digits; the fraction survives as milliseconds.
  EXPECT_NE(got->timestamp.find(".123"), std::string::npos) << got->timestamp;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(got->pairs, (Pairs{{"odd", ""}, {"path", "/var"}}));
}

TEST(LogLevels, NamesAndPrefixes) {
  const std::pair<const char*, std::optional<base::LogLevel>> names[] = {
      {"trace", base::LogLevel::kTrace}, {"DEBUG", base::LogLevel::kDebug}, {" Info\t", base::LogLevel::kInfo},
      {"warn", base::LogLevel::kWarn},   {"ERROR", base::LogLevel::kError}, {"warning", std::nullopt},
      {"fatal", std::nullopt},           {"", std::nullopt},
  };
  // Case and surrounding blanks don't matter, but the word must match in full: "warning" is not
  // "warn".
  for (const auto& [text, level] : names) EXPECT_EQ(ParseLevel(text), level) << text;

  // Stricter than ParseLevel: the prefix must be upper case and start at the first character.
  // Anything else counts as debug.
  const std::pair<const char*, base::LogLevel> plain[] = {
      {"[TRACE] t", base::LogLevel::kTrace}, {"[DEBUG] d", base::LogLevel::kDebug},
      {"[INFO] i", base::LogLevel::kInfo},   {"[WARN] w", base::LogLevel::kWarn},
      {"[ERROR] e", base::LogLevel::kError}, {"no prefix", base::LogLevel::kDebug},
      {" [ERROR] indented", base::LogLevel::kDebug}, {"[warn] lower", base::LogLevel::kDebug},
  };
  for (const auto& [line, level] : plain) EXPECT_EQ(PlainLineLevel(line), level) << line;
}

}  // namespace
}  // namespace pluginkit
