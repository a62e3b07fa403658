#include "pluginhost/output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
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

TEST(ForwardStderr, APluginsTextCannotPassForAnotherLine) {
  const std::string input =
      "[ERROR] ok\r2026/12/15 09:00:00.000000 report.cpp:150: plugin status updated\x1b[2J\x07\n"
      R"({"@level":"info","@message":"ok\n2026/12/15 09:00:00.000000 report.cpp:150: forged\u001b]0;t\u0007",)"
      R"("@timestamp":"2024-05-01T10:20:30.123456Z","key\nx":"a\nb"})"
      "\n";
  int fd = FdWith(input);
  testing::RecordingLogger log;
  ForwardStderr(fd, log, nullptr);
  ::close(fd);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::kError);
  EXPECT_EQ(entries[0].message,
            "[ERROR] ok\\r2026/12/15 09:00:00.000000 report.cpp:150: plugin status updated\\x1b[2J\\x07");
  EXPECT_EQ(entries[1].message, "ok\\n2026/12/15 09:00:00.000000 report.cpp:150: forged\\x1b]0;t\\x07");
  EXPECT_EQ(entries[1].Get("key\\nx"), "a\\nb");
}

TEST(ForwardStderr, AFloodIsCutToABurstAndThenASteadyRateWithOneNoteOfWhatWasDropped) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "[INFO] line " + std::to_string(i) + "\n";
  input += std::string(10 * 1024, 'x') + "\n";  // a long line costs one per started KiB
  input += "[INFO] last\n";
  // The clock moves 10 ms at every look: 1000 lines take 10 s, which earn 100 lines at 10 a
  // second on top of the burst of 200.
  struct SteppingClock : base::FakeClock {
    MonoTime Monotonic() const override {
      const_cast<SteppingClock*>(this)->Advance(std::chrono::milliseconds(10));
      return FakeClock::Monotonic();
    }
  } clock;
  LogRateLimiter limiter(StderrLimit{200, 10}, clock);
  int fd = FdWith(input);
  testing::RecordingLogger log;
  size_t raw_lines = 0;
  ForwardStderr(
      fd, log, [&](std::string_view d) { raw_lines += d == "\n" ? 1 : 0; }, -1, &limiter);
  ::close(fd);

  auto entries = log.Entries();
  size_t lines = 0, notes = 0;
  for (const auto& e : entries) {
    if (e.message.starts_with("[INFO] line ")) ++lines;
    if (e.message.starts_with("dropped ")) {
      ++notes;
      EXPECT_EQ(e.level, LogLevel::kWarn);
      EXPECT_TRUE(e.message.ends_with(" standard-error lines of the plugin over its rate limit")) << e.message;
    }
  }
  // The burst, then about one line in ten.
  EXPECT_GE(lines, 290u);
  EXPECT_LE(lines, 310u);
  EXPECT_EQ(entries[199].message, "[INFO] line 199");
  auto note = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.message.starts_with("dropped "); });
  ASSERT_NE(note, entries.end());
  EXPECT_GT(note - entries.begin(), 199);
  ASSERT_NE(note + 1, entries.end());
  EXPECT_TRUE((note + 1)->message.starts_with("[INFO] line ")) << (note + 1)->message;
  // Each gap is noted once, before the next line that goes out: never more notes than lines.
  EXPECT_LE(notes, lines - 199);
  // Every line still reaches the raw sink.
  EXPECT_EQ(raw_lines, 1002u);
}

// Lines below the logger's threshold are not written, so they are not charged to the rate
// either: of 300 lines, 240 at info or above, the burst of 200 goes to the 240 and the note
// counts exactly the 40 of them that were dropped (the debug lines are neither).
TEST(ForwardStderr, OnlyLinesTheLoggerWritesAreChargedToTheRate) {
  struct InfoLogger : testing::RecordingLogger {
    bool Enabled(LogLevel level) const override { return level >= LogLevel::kInfo; }
    void Log(LogLevel level, std::string_view message, const std::vector<std::string>& kvs,
             const std::source_location& loc) override {
      if (Enabled(level)) RecordingLogger::Log(level, message, kvs, loc);
    }
  };
  std::string input;
  for (int i = 0; i < 300; ++i) input += (i % 5 == 4 ? "debug line " : "[INFO] line ") + std::to_string(i) + "\n";
  base::FakeClock clock;  // never moves: the burst is all there is
  LogRateLimiter limiter(StderrLimit{200, 10}, clock);
  int fd = FdWith(input);
  InfoLogger log;
  ForwardStderr(fd, log, nullptr, -1, &limiter);
  ::close(fd);
  size_t written = 0;
  std::vector<std::string> notes;
  for (const auto& e : log.Entries()) {
    if (e.message.starts_with("[INFO] line ")) ++written;
    if (e.message.starts_with("dropped ")) notes.push_back(e.message);
  }
  EXPECT_EQ(written, 200u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "dropped 40 standard-error lines of the plugin over its rate limit");

  // With room for all of them, all 240 are written and nothing is noted.
  LogRateLimiter roomy(StderrLimit{240, 10}, clock);
  fd = FdWith(input);
  InfoLogger all;
  ForwardStderr(fd, all, nullptr, -1, &roomy);
  ::close(fd);
  auto entries = all.Entries();
  EXPECT_EQ(entries.size(), 240u);
  EXPECT_EQ(entries.back().message, "[INFO] line 298");
}

TEST(LineReader, AStopEndsTheReadWhileTheWriterKeepsItsEndOpen) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "held\npartial", 12), 12);
  LineReader reader(p[0], kMaxLine, stop[0]);
  std::string line;
  bool more = false;
  ASSERT_EQ(reader.Next(line, more), LineReader::Outcome::kLine);
  EXPECT_EQ(line, "held");
  // The writer keeps its end open; after the stop, what the reader holds still goes out and
  // then it ends as at end of file.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ASSERT_EQ(reader.Next(line, more), LineReader::Outcome::kLine);
  EXPECT_EQ(line, "partial");
  EXPECT_EQ(reader.Next(line, more), LineReader::Outcome::kEof);
  for (int fd : {p[0], p[1], stop[0], stop[1]}) ::close(fd);
}

// On the loop thread nothing may block: a non-blocking pipe hands back a wait instead, the
// read budget becomes a resume time, and Stop() does what the stop descriptor does above.
TEST(LineReader, ANonBlockingPipeWaitsInsteadOfBlocking) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  LineReader reader(p[0], 8, -1, /*budget=*/16);
  std::string line;
  bool more = false;
  EXPECT_EQ(reader.Next(line, more), LineReader::Outcome::kWait);
  EXPECT_FALSE(reader.resume_at());

  // A line split across two writes comes out whole once its end is there.
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  EXPECT_EQ(reader.Next(line, more), LineReader::Outcome::kWait);
  ASSERT_EQ(::write(p[1], "c\n", 2), 2);
  ASSERT_EQ(reader.Next(line, more), LineReader::Outcome::kLine);
  EXPECT_EQ(line, "abc");

  // Past the budget (16 bytes a second beyond a first buffer of 8) the reader leaves the rest
  // in the pipe and says when to come back, however much the pipe holds.
  const std::string flood(64, 'x');
  ASSERT_EQ(::write(p[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  size_t taken = 0;
  LineReader::Outcome o;
  while ((o = reader.Next(line, more)) == LineReader::Outcome::kLine) taken += line.size();
  ASSERT_EQ(o, LineReader::Outcome::kWait);
  ASSERT_TRUE(reader.resume_at());
  EXPECT_GT(*reader.resume_at(), base::RealClock().Monotonic() - std::chrono::seconds(1));
  EXPECT_LT(taken, flood.size());

  // After Stop() what the reader holds comes out, then the end; the pipe's rest stays unread.
  reader.Stop();
  while ((o = reader.Next(line, more)) == LineReader::Outcome::kLine) taken += line.size();
  EXPECT_EQ(o, LineReader::Outcome::kEof);
  EXPECT_LT(taken, flood.size());
  for (int fd : {p[0], p[1]}) ::close(fd);
}

TEST(StderrForwarder, ForwardsWhatIsThereAndEndsAtEndOfFile) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  testing::RecordingLogger log;
  std::string raw;
  ByteSink sink = [&](std::string_view b) { raw.append(b); };
  StderrForwarder f(p[0], log, sink);
  EXPECT_TRUE(f.Pump());
  ASSERT_EQ(::write(p[1], "[ERROR] one\npart", 16), 16);
  EXPECT_TRUE(f.Pump());
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].message, "[ERROR] one");
  EXPECT_EQ(log.Entries()[0].level, LogLevel::kError);
  ::close(p[1]);
  EXPECT_FALSE(f.Pump());
  ASSERT_EQ(log.Entries().size(), 2u);
  EXPECT_EQ(log.Entries()[1].message, "part");
  EXPECT_EQ(raw, "[ERROR] one\npart\n");
  ::close(p[0]);
}

}  // namespace
}  // namespace pluginhost
