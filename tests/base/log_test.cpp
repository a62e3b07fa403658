/*
 * Drives the logging functions through a sink that keeps each line as it was written. The sink,
 * the long prefix and the debug setting are shared state outside the test objects, so the fixture
 * installs a new sink before each test and resets all three afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

class CaptureSink : public LogSink {
 public:
  Status Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    log::SetSink(sink);
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetLongPrefix(false);
    log::SetDebug(false);
  }
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(LogTest, PrefixFormsAreTheShortAndTheLongOne) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 1714558830 seconds plus 42 microseconds: the long form has to pad the fraction to .000042, the
  // short form drops it.
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1714558830000042));
  EXPECT_EQ(log::Prefix(t, false, "/src/agent/main.cpp", 12), "2024/05/01 10:20:30 ");
  EXPECT_EQ(log::Prefix(t, true, "/src/agent/main.cpp", 12), "2024/05/01 10:20:30.000042 main.cpp:12: ");
}

TEST_F(LogTest, LinesEndWithExactlyOneLineBreak) {
  Logf("hello {}", "world");
  Logf("already ends\n");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_TRUE(sink->lines[0].ends_with(" hello world\n"));
  EXPECT_TRUE(sink->lines[1].ends_with(" already ends\n"));
  EXPECT_FALSE(sink->lines[1].ends_with("\n\n"));
}

TEST_F(LogTest, LongPrefixNamesThisFileAndLine) {
  log::SetLongPrefix(true);
  // Has to stay directly above the Logf call, whose line number it computes.
  const int line = __LINE__ + 1;
  Logf("x");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(fmt::format(" log_test.cpp:{}: x\n", line)), std::string::npos) << sink->lines[0];
}

TEST_F(LogTest, DebugfWritesOnlyWithTheDebugSetting) {
  Debugf("hidden");
  EXPECT_TRUE(sink->lines.empty());
  log::SetDebug(true);
  Debugf("shown {}", 1);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_TRUE(sink->lines[0].ends_with("shown 1\n"));
}

}  // namespace
}  // namespace base
