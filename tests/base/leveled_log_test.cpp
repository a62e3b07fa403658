/*
 * Checks the text of a leveled log line by itself, then the logger that filters by level, stamps
 * the line from a clock and hands it to a sink under a mutex. A fake clock and a TZ fixed to UTC
 * make the time stamp predictable, so a whole line can be compared. The in-memory sink has no lock
 * and is read back only after the logging calls or threads have ended.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/text_logger.h"

namespace base {
namespace {

struct LineCase {
  const char* label;
  LogLevel level;
  const char* file;
  // Keys and values alternate; an odd count leaves the last key without a value.
  std::vector<std::string> kvs;
  const char* want;
};

TEST(FormatLeveledLine, Layout) {
  const std::vector<LineCase> cases = {
      {"info, no pairs", LogLevel::kInfo, "/src/kelvane/pluginhost/client.cpp", {},
       "2024/05/01 10:20:30.123456 [INFO ] pluginhost/client.cpp:42: osms: hello\n"},
      {"every known tag pads to five", LogLevel::kWarn, "a/b.cpp", {}, "2024/05/01 10:20:30.123456 [WARN ] a/b.cpp:42: osms: hello\n"},
      {"trace", LogLevel::kTrace, "a/b.cpp", {}, "2024/05/01 10:20:30.123456 [TRACE] a/b.cpp:42: osms: hello\n"},
      {"debug", LogLevel::kDebug, "a/b.cpp", {}, "2024/05/01 10:20:30.123456 [DEBUG] a/b.cpp:42: osms: hello\n"},
      {"error", LogLevel::kError, "a/b.cpp", {}, "2024/05/01 10:20:30.123456 [ERROR] a/b.cpp:42: osms: hello\n"},
      {"unknown level", static_cast<LogLevel>(9), "a/b.cpp", {},
       "2024/05/01 10:20:30.123456 [UNKN ] a/b.cpp:42: osms: hello\n"},
      {"bare file name", LogLevel::kInfo, "main.cpp", {}, "2024/05/01 10:20:30.123456 [INFO ] main.cpp:42: osms: hello\n"},
      {"file at the root", LogLevel::kInfo, "/main.cpp", {}, "2024/05/01 10:20:30.123456 [INFO ] /main.cpp:42: osms: hello\n"},
      {"plain pairs", LogLevel::kInfo, "x/y/z.cpp", {"pid", "7", "state", "running"},
       "2024/05/01 10:20:30.123456 [INFO ] y/z.cpp:42: osms: hello pid=7 state=running\n"},
      {"blank, tab, CR and LF force quotes; other bytes do not", LogLevel::kInfo, "y/z.cpp",
       {"a", "x y", "b", "x\ty", "c", "x\ry", "d", "x\ny", "e", "say\"hi\""},
       "2024/05/01 10:20:30.123456 [INFO ] y/z.cpp:42: osms: hello a=\"x y\" b=\"x\\ty\" c=\"x\\ry\" d=\"x\\ny\" "
       "e=say\"hi\"\n"},
      {"missing last value", LogLevel::kInfo, "y/z.cpp", {"pid", "7", "orphan"},
       "2024/05/01 10:20:30.123456 [INFO ] y/z.cpp:42: osms: hello pid=7 orphan=<unknown>\n"},
      {"empty value stays empty", LogLevel::kInfo, "y/z.cpp", {"k", ""},
       "2024/05/01 10:20:30.123456 [INFO ] y/z.cpp:42: osms: hello k=\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLeveledLine("2024/05/01 10:20:30.123456", c.level, c.file, 42, "osms", "hello", c.kvs), c.want)
        << c.label;
  }
}

class MemorySink : public LogSink {
 public:
  // Appends one byte at a time without a lock of its own: only the logger's write lock keeps
  // lines whole (and TSan quiet).
  Status Write(std::string_view line) override {
    for (char ch : line) {
      text_.push_back(ch);
      // Giving up the processor in the middle of a line invites another thread in, so a missing
      // lock would show up as mixed lines.
      if (ch == ' ') std::this_thread::yield();
    }
    return {};
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string text_;
};

class TextLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? tz : "";
    // Remembers whether TZ was set at all, so that TearDown can unset it again instead of setting
    // a text.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(TextLoggerTest, ThresholdTimeAndSubLoggers) {
  FakeClock clock;  // 2024-05-01T10:20:30Z
  clock.Advance(std::chrono::microseconds(123456));
  auto sink = std::make_shared<MemorySink>();
  TextLogger log("osms", LogLevel::kInfo, sink, std::make_shared<std::mutex>(), clock);

  EXPECT_FALSE(log.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(log.Enabled(LogLevel::kInfo));
  log.Log(LogLevel::kTrace, "dropped");
  log.Log(LogLevel::kDebug, "dropped");
  log.Log(LogLevel::kWarn, "kept", {"n", "1"});
  // Has to stay directly below the Log call: it holds that call's line number, which the logger is
  // expected to report.
  const unsigned here = __LINE__ - 1;
  auto sub = log.Named("rpc");
  EXPECT_EQ(sub->Name(), "osms.rpc");
  sub->Log(LogLevel::kDebug, "dropped too: the threshold carries over");
  sub->Log(LogLevel::kError, "failed");
  // With an empty parent name no dot is put in front.
  EXPECT_EQ(TextLogger("", LogLevel::kInfo, sink, nullptr, clock).Named("solo")->Name(), "solo");

  auto lines = sink->Lines();
  // Of the five calls only the warning and the error pass the threshold. The assertion also keeps
  // the indexes below in range.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("2024/05/01 10:20:30.123456 [WARN ] base/leveled_log_test.cpp:{}: osms: kept n=1", here));
  EXPECT_TRUE(lines[1].ends_with(": osms.rpc: failed")) << lines[1];
}

TEST_F(TextLoggerTest, LoggersSharingALockNeverInterleave) {
  FakeClock clock;
  auto sink = std::make_shared<MemorySink>();
  auto lock = std::make_shared<std::mutex>();
  TextLogger a("alpha", LogLevel::kInfo, sink, lock, clock);
  TextLogger b("beta", LogLevel::kInfo, sink, lock, clock);
  constexpr int kLines = 500;
  {
    // Each jthread joins when the inner block ends, so both writers are done before the sink is
    // read.
    std::jthread ta([&] {
      for (int i = 0; i < kLines; ++i) a.Log(LogLevel::kInfo, "a line with several words", {"i", std::to_string(i)});
    });
    std::jthread tb([&] {
      for (int i = 0; i < kLines; ++i) b.Log(LogLevel::kInfo, "b line with several words", {"i", std::to_string(i)});
    });
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u * kLines);
  for (const auto& l : lines) {
    // The logger's name has to go with its own message text, so a line whose start mixes both
    // loggers fits neither pattern.
    const bool whole = l.find(" alpha: a line with several words i=") != std::string::npos ||
                       l.find(" beta: b line with several words i=") != std::string::npos;
    ASSERT_TRUE(whole) << l;
  }
}

}  // namespace
}  // namespace base
