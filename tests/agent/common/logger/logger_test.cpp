/*
 * Runs the logger end to end: lines go in through base::Logf, Debugf and plugin loggers, and the
 * tests read back what reaches standard error or the log file. The logger's state is process-wide,
 * so the fixture gives a test its own temporary folder and resets that state afterwards. Prefixed
 * lines are matched as whole regular expressions built on one long-prefix pattern. Tests that log
 * to a file capture standard error around SetupLogger, because setup reports the log path there
 * too.
 */
#include "agent/common/logger/logger.h"

#include "agent/common/fipscheck/fipscheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, so the callers' size assertions catch a
// missing log.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "2024/05/01 10:20:30.123456 file.cpp:12: " as the long prefix writes it.
const std::string kLongPrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart.
    dir_ = fs::temp_directory_path() / fmt::format("logger-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("KVTEST_LOG_ROOT", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Resetting comes before the folder is removed, so no logger set up on this folder is carried
    // into the next test.
    ResetLoggerForTest();
    base::log::SetDebug(false);
    ::unsetenv("KVTEST_LOG_ROOT");
    fs::remove_all(dir_);
  }
  LoggerOptions NoCheck() {
    // Replaces the real check by a counter, so a test can tell whether setup ran it and the real
    // check's lines stay out of the file.
    return LoggerOptions{.compliance_check = [this] { ++checks_; }};
  }

  static inline int counter_ = 0;
  fs::path dir_;
  int checks_ = 0;
};

// The start-up order with the real compliance check: the file opens with the path line and
// continues with the check's own lines.
TEST_F(LoggerTest, FirstLinesOfTheFileAndTheRealCheck) {
  ::testing::internal::CaptureStderr();
  SetupLogger("${KVTEST_LOG_ROOT}/logs/agent.log");
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string expanded = (dir_ / "logs" / "agent.log").string();
  // fmt turns the doubled braces into single ones, so the pattern holds \$\{KVTEST_LOG_ROOT\}: the
  // line must show the path as given and then as expanded.
  const std::string path_line =
      fmt::format("logger\\.cpp:\\d+: logFilepath: \\$\\{{KVTEST_LOG_ROOT\\}}/logs/agent\\.log, expanded: {}", expanded);
  EXPECT_TRUE(std::regex_match(err, std::regex(kLongPrefix + path_line + "\n"))) << err;

  auto lines = Lines(expanded);
  ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kLongPrefix + path_line))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kLongPrefix + "crypto\\.cpp:\\d+: FIPS provider .*"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kLongPrefix + "fipscheck\\.cpp:\\d+: found [1-9]\\d* BoringCrypto symbols")))
      << lines[2];
  // The success line claims a FIPS module only where the provider line says one is loaded.
  const bool fips_module = lines[1].find("FIPS provider loaded") != std::string::npos;
  const std::string_view success = fips_module ? fipscheck::kFipsEnforcedLine : fipscheck::kTlsRestrictedLine;
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(kLongPrefix + "fipscheck\\.cpp:\\d+: .*")) &&
              lines[3].ends_with(fmt::format(": {}", success)))
      << lines[3];
}

TEST_F(LoggerTest, WithoutAPathOnlyThePrefixChanges) {
  EXPECT_EQ(GetPluginLogger("osms"), nullptr);
  ::testing::internal::CaptureStderr();
  SetupLogger("", NoCheck());
  base::Logf("to standard error");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(kLongPrefix + "logger_test\\.cpp:\\d+: to standard error\n"))) << err;
  // An empty path means no file: setup skips the compliance check, creates no writer and hands out
  // no plugin logger.
  EXPECT_EQ(checks_, 0);
  EXPECT_EQ(GetPluginLogger("osms"), nullptr);
  EXPECT_EQ(GetRotatingWriter(), nullptr);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, PluginLinesStandardLinesAndReopenAfterClose) {
  ::testing::internal::CaptureStderr();
  SetupLogger((dir_ / "agent.log").string(), NoCheck());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(checks_, 1);

  auto plugin = GetPluginLogger("osms");
  ASSERT_NE(plugin, nullptr);
  plugin->Log(base::LogLevel::kDebug, "below the threshold");
  plugin->Log(base::LogLevel::kInfo, "started", {"path", "/opt/a b"});
  // The line logged after closing must reopen the file and append to it. The three lines expected
  // are the path line, the plugin's info line and this last one; the debug line is dropped.
  CloseLogger();
  base::Logf("service exiting.");

  auto lines = Lines(dir_ / "agent.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(kLongPrefix + R"(\[INFO \] logger/logger_test\.cpp:\d+: osms: started path="/opt/a b")")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kLongPrefix + "logger_test\\.cpp:\\d+: service exiting\\.")))
      << lines[2];
}

TEST_F(LoggerTest, DebugfFollowsTheDebugSetting) {
  ::testing::internal::CaptureStderr();
  Debugf("hidden {}", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  base::log::SetDebug(true);
  ::testing::internal::CaptureStderr();
  Debugf("shown {}", 2);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(" shown 2\n"));
}

// The production size: more than four files' worth of lines leave three gzip files that the
// system's gunzip reads back, each just under 5 MiB of whole lines.
TEST_F(LoggerTest, RotatesAfterFiveMebibytes) {
  ::testing::internal::CaptureStderr();
  SetupLogger((dir_ / "agent.log").string(), NoCheck());
  ::testing::internal::GetCapturedStderr();
  const std::string payload(100, 'x');
  constexpr int64_t kMiB = 1048576;
  for (int i = 0; i < 220000; ++i) base::Logf("line {:06} {}", i, payload);  // about 32 MiB
  auto writer = GetRotatingWriter();
  ASSERT_NE(writer, nullptr);
  // Rotated files are compressed and pruned in the background, so listing the folder earlier could
  // find unfinished work.
  writer->WaitForBackground();

  std::vector<fs::path> rotated;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename() != "agent.log") rotated.push_back(e.path());
  }
  ASSERT_EQ(rotated.size(), 3u);
  for (const auto& p : rotated) {
    EXPECT_TRUE(std::regex_match(p.filename().string(),
                                 std::regex(R"(agent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
        << p;
    FILE* f = ::popen(fmt::format("gunzip -c {} | wc -c", p.string()).c_str(), "r");
    ASSERT_NE(f, nullptr);
    long long bytes = -1;
    ASSERT_EQ(std::fscanf(f, "%lld", &bytes), 1);
    ASSERT_EQ(::pclose(f), 0) << p;
    EXPECT_LE(bytes, 5 * kMiB) << p;
    // A file is rotated when the next line no longer fits, so its unused space is less than one
    // line. A line here takes about 160 bytes (27 for the time, 12 for the counter, 100 for the
    // payload, the rest for the source position and line break), hence the margin of 200.
    EXPECT_GT(bytes, 5 * kMiB - 200) << p;
  }
  EXPECT_LE(static_cast<int64_t>(fs::file_size(dir_ / "agent.log")), 5 * kMiB);
}

}  // namespace
}  // namespace logger
