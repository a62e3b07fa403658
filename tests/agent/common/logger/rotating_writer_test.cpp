#include "agent/common/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/fake_clock.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decompresses with the system's gunzip, as an operator would read the old logs.
std::string Gunzip(const fs::path& p) {
  std::string out;
  FILE* f = ::popen(("gunzip -c " + p.string()).c_str(), "r");
  if (f == nullptr) return "<popen failed>";
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (::pclose(f) != 0) return "<gunzip failed>";
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("rotating-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  RotatingOptions Options(int64_t max_size) {
    return RotatingOptions{.filename = (dir_ / "logs" / "agent.log").string(), .max_size = max_size, .clock = &clock_};
  }

  static inline int counter_ = 0;
  fs::path dir_;
  mode_t old_umask_ = 0;
  base::FakeClock clock_;  // 2024-05-01T10:20:30Z
};

TEST_F(RotatingWriterTest, OpensAtFirstWriteWithItsModes) {
  RotatingWriter w(Options(1024));
  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "nothing is created before the first write";
  ASSERT_TRUE(w.Write("one\n"));
  EXPECT_EQ(Mode(dir_ / "logs"), 0744u);
  EXPECT_EQ(Mode(dir_ / "logs" / "agent.log"), 0644u);
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "one\n");
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileOnlyWhenTheWriteFits) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "logs" / "agent.log") << "0123456789";
  {
    RotatingWriter w(Options(14));
    ASSERT_TRUE(w.Write("abcd"));  // 10 + 4 = 14 fits exactly
    EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "0123456789abcd");
  }
  RotatingWriter w(Options(14));
  ASSERT_TRUE(w.Write("x"));  // a fresh writer finds 14 bytes: one more does not fit
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "x");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent-2024-05-01T10-20-30.000.log"), "0123456789abcd");
}

TEST_F(RotatingWriterTest, RotatesCompressesAndKeepsThreeNewest) {
  RotatingWriter w(Options(10));
  fs::create_directories(dir_ / "logs");
  // Left behind by earlier runs: one too old to keep, and files that are not rotated logs.
  std::ofstream(dir_ / "logs" / "agent-2024-03-01T00-00-00.000.log") << "ancient";
  std::ofstream(dir_ / "logs" / "agent-notatime.log") << "keep";
  std::ofstream(dir_ / "logs" / "other.log") << "keep";

  ASSERT_TRUE(w.Write("first-0\n"));
  ::chmod((dir_ / "logs" / "agent.log").c_str(), 0660);
  for (int i = 1; i <= 4; ++i) {
    clock_.Advance(1500ms);
    ASSERT_TRUE(w.Write(fmt::format("line-{}-\n", i)));  // 8 + 8 > 10: rotates first
    if (i == 1) {
      // Two rotated files, under the count limit: the ancient one goes for its age alone.
      w.WaitForBackground();
      EXPECT_FALSE(fs::exists(dir_ / "logs" / "agent-2024-03-01T00-00-00.000.log"));
      EXPECT_EQ(Gunzip(dir_ / "logs" / "agent-2024-05-01T10-20-31.500.log.gz"), "first-0\n");
    }
  }
  w.WaitForBackground();

  EXPECT_EQ(Names(dir_ / "logs"), (std::set<std::string>{
                                      "agent.log",
                                      "agent-2024-05-01T10-20-33.000.log.gz",
                                      "agent-2024-05-01T10-20-34.500.log.gz",
                                      "agent-2024-05-01T10-20-36.000.log.gz",
                                      "agent-notatime.log",
                                      "other.log",
                                  }));
  EXPECT_EQ(Gunzip(dir_ / "logs" / "agent-2024-05-01T10-20-33.000.log.gz"), "line-1-\n");
  EXPECT_EQ(Gunzip(dir_ / "logs" / "agent-2024-05-01T10-20-36.000.log.gz"), "line-3-\n");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "line-4-\n");
  // The new file and the compressed copies keep the old file's permission bits.
  EXPECT_EQ(Mode(dir_ / "logs" / "agent.log"), 0660u);
  EXPECT_EQ(Mode(dir_ / "logs" / "agent-2024-05-01T10-20-36.000.log.gz"), 0660u);
}

TEST_F(RotatingWriterTest, RefusedWritesLeaveTheWriterUsable) {
  // Oversized line.
  {
    RotatingWriter w(Options(8));
    auto s = w.Write("123456789");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "write length 9 exceeds maximum file size 8");
    ASSERT_TRUE(w.Write("12345678"));
    EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "12345678");
  }
  // Folder cannot be created, then can.
  {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "blocker") << "a file where a folder should be";
    RotatingWriter w(RotatingOptions{.filename = (dir_ / "blocker" / "agent.log").string(), .clock = &clock_});
    auto s = w.Write("dropped\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              fmt::format("can't make directories for new logfile: mkdir {}: not a directory", (dir_ / "blocker").string()));
    fs::remove(dir_ / "blocker");
    ASSERT_TRUE(w.Write("kept\n"));
    EXPECT_EQ(ReadFile(dir_ / "blocker" / "agent.log"), "kept\n");
  }
  // Full disk: the line fails, and so does the next, without harm.
  {
    RotatingWriter w(RotatingOptions{.filename = "/dev/full", .clock = &clock_});
    for (int i = 0; i < 2; ++i) {
      auto s = w.Write("line\n");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "write /dev/full: no space left on device");
    }
  }
}

TEST_F(RotatingWriterTest, CloseThenWriteReopensAndAppends) {
  RotatingWriter w(Options(1024));
  ASSERT_TRUE(w.Write("before\n"));
  w.Close();
  ASSERT_TRUE(w.Write("after\n"));
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "before\nafter\n");
}

TEST(RotatedName, UtcWithMilliseconds) {
  const auto t = base::Clock::WallTime(std::chrono::milliseconds(1714558830123));
  EXPECT_EQ(RotatedName("/var/log/kelvane/agent.log", t), "/var/log/kelvane/agent-2024-05-01T10-20-30.123.log");
  EXPECT_EQ(RotatedName("agent", t), "agent-2024-05-01T10-20-30.123");
  EXPECT_EQ(RotatedName("/agent.log", t), "/agent-2024-05-01T10-20-30.123.log");
}

}  // namespace
}  // namespace logger
