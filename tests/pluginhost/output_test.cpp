#include "pluginhost/output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pluginhost/recording_logger.h"

namespace pluginhost {
namespace {

using base::LogLevel;

// A readable descriptor holding `data` (a file, so any size fits without a second thread).
int FdWith(std::string_view data) {
  int fd = memfd_create("stream", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(LineReader, SplitsLinesAndCutsLongOnesIntoPieces) {
  int fd = FdWith("ab\r\n\ncdefghijklmnopqrst\nxyz");
  LineReader r(fd, 8);
  struct Want {
    std::string line;
    bool more;
  };
  const std::vector<Want> want = {{"ab", false},       {"", false},     {"cdefghij", true},
                                  {"klmnopqr", true},  {"st", false},   {"xyz", false}};
  std::string line;
  bool more = false;
  for (const auto& w : want) {
    ASSERT_EQ(r.Next(line, more), LineReader::Outcome::kLine);
    EXPECT_EQ(line, w.line);
    EXPECT_EQ(more, w.more) << w.line;
  }
  EXPECT_EQ(r.Next(line, more), LineReader::Outcome::kEof);
  ::close(fd);
}

TEST(ClassifyStderrLine, FormsAndLevels) {
  struct Case {
    std::string line;
    LogLevel level;
    std::string message;  // "=" means the whole line
    std::vector<std::string> kvs;
  };
  const std::string ts = "\"@timestamp\":\"2024-05-01T10:20:30.123456+02:00\"";
  const std::vector<Case> cases = {
      {"[WARN] disk low", LogLevel::kWarn, "=", {}},
      {"[TRACE] x", LogLevel::kTrace, "=", {}},
      {"[ERROR]boom", LogLevel::kError, "=", {}},
      {"[warn] lower case is no prefix", LogLevel::kDebug, "=", {}},
      {"just text", LogLevel::kDebug, "=", {}},
      {R"({"@level":"ERROR","@message":"boom",)" + ts + R"(,"n":3,"k":"v w"})",
       LogLevel::kError,
       "boom",
       {"k", "v w", "n", "3", "timestamp", "2024-05-01T10:20:30.123+0200"}},
      {R"({"@level":" Info ","@message":"hi","@timestamp":"2024-05-01T10:20:30.999999Z"})",
       LogLevel::kInfo,
       "hi",
       {"timestamp", "2024-05-01T10:20:30.999Z"}},
      // Not one of the five levels: the whole line at debug.
      {R"({"@level":"fatal","@message":"m",)" + ts + "}", LogLevel::kDebug, "=", {}},
      // Five fraction digits, a non-text message, a missing key: plain lines.
      {R"({"@level":"warn","@message":"m","@timestamp":"2024-05-01T10:20:30.12345Z"})", LogLevel::kDebug, "=", {}},
      {R"({"@level":"warn","@message":5,)" + ts + "}", LogLevel::kDebug, "=", {}},
      {R"({"@level":"warn",)" + ts + "}", LogLevel::kDebug, "=", {}},
      {R"(["@level","warn"])", LogLevel::kDebug, "=", {}},
  };
  for (const auto& c : cases) {
    StderrEntry e = ClassifyStderrLine(c.line);
    EXPECT_EQ(e.level, c.level) << c.line;
    EXPECT_EQ(e.message, c.message == "=" ? c.line : c.message) << c.line;
    EXPECT_EQ(e.kvs, c.kvs) << c.line;
  }
}

TEST(ForwardStderr, LogsEveryLineAtItsLevelAndCopiesTheRawBytes) {
  const std::string long_line(kMaxLine + 100, 'x');
  const std::string input =
      R"({"@level":"warn","@message":"careful","@timestamp":"2024-05-01T10:20:30.123456Z"})"
      "\n" + long_line + "\n[INFO] after\nlast without break";
  int fd = FdWith(input);
  testing::RecordingLogger log;
  std::string raw;
  ForwardStderr(fd, log, [&](std::string_view d) { raw.append(d); });
  ::close(fd);

  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].level, LogLevel::kWarn);
  EXPECT_EQ(entries[0].message, "careful");
  EXPECT_EQ(entries[0].Get("timestamp"), "2024-05-01T10:20:30.123Z");
  // The over-long line arrives in two pieces, each as it is at debug level.
  EXPECT_EQ(entries[1].level, LogLevel::kDebug);
  EXPECT_EQ(entries[1].message.size(), kMaxLine);
  EXPECT_EQ(entries[2].level, LogLevel::kDebug);
  EXPECT_EQ(entries[2].message, std::string(100, 'x'));
  EXPECT_EQ(entries[3].level, LogLevel::kInfo);
  EXPECT_EQ(entries[3].message, "[INFO] after");
  EXPECT_EQ(entries[4].message, "last without break");
  EXPECT_EQ(raw, input + "\n");
}

TEST(ForwardStderr, ReadErrorIsLoggedAndEndsTheTask) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read(2) fails with EISDIR
  testing::RecordingLogger log;
  ForwardStderr(fd, log, nullptr);
  ::close(fd);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::kError);
  EXPECT_EQ(entries[0].message, "reading plugin stderr");
}

}  // namespace
}  // namespace pluginhost
