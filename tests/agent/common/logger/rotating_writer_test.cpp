#include "agent/common/logger/rotating_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // A FIFO or a device as the log: refused at once (a FIFO without a reader would block the
  // open for ever), and again at the next line.
  {
    const std::string fifo = (dir_ / "fifo.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/full")}) {
      RotatingWriter w(RotatingOptions{.filename = path, .clock = &clock_});
      for (int i = 0; i < 2; ++i) {
        auto s = w.Write("line\n");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "can't open new logfile: open " + path + ": not a regular file");
      }
    }
  }
}

TEST_F(RotatingWriterTest, AFailedWriteLeavesNoPartOfItsLine) {
  RotatingWriter w(Options(1024));
  ASSERT_TRUE(w.Write("0123456789\n"));
  // The file may not grow past 16 bytes: the next line is cut short and then refused, as on a
  // full disk.
  struct sigaction ignore{}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto s = w.Write("abcdefghij\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + Options(0).filename + ": file too large");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "0123456789\n");
  ASSERT_TRUE(w.Write("next\n"));
  EXPECT_EQ(ReadFile(dir_ / "logs" / "agent.log"), "0123456789\nnext\n");
}

TEST_F(RotatingWriterTest, APlantedLinkIsNeitherWrittenNorRotatedNorCopied) {
  fs::create_directories(dir_ / "logs");
  const fs::path target = dir_ / "target";
  const fs::path log = dir_ / "logs" / "agent.log";
  const std::string link_error =
      "can't open new logfile: open " + log.string() + ": too many levels of symbolic links";
  // In place at the start.
  {
    std::ofstream(target) << "not the agent's\n";
    fs::create_symlink(target, log);
    RotatingWriter w(Options(1024));
    auto s = w.Write("line\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), link_error);
    EXPECT_EQ(ReadFile(target), "not the agent's\n");
    // Gone again: the next line opens a file of the log's own.
    fs::remove(log);
    ASSERT_TRUE(w.Write("line\n"));
    EXPECT_FALSE(fs::is_symlink(log));
    EXPECT_EQ(ReadFile(log), "line\n");
    fs::remove(log);
  }
  // Swapped in while the log is open, then a rotation is due.
  {
    RotatingWriter w(Options(10));
    ASSERT_TRUE(w.Write("one\n"));
    fs::remove(log);
    fs::create_symlink(target, log);
    auto s = w.Write("line-two\n");  // 4 + 9 > 10: rotates first
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), link_error);
    w.WaitForBackground();
    EXPECT_EQ(ReadFile(target), "not the agent's\n");
    EXPECT_EQ(Names(dir_ / "logs"), std::set<std::string>{"agent.log"});
    EXPECT_TRUE(fs::is_symlink(log));
  }
}

TEST_F(RotatingWriterTest, ACompressionCutShortLeavesNoBrokenArchive) {
  // Incompressible content: its gzip copy is a little larger than the file, so a limit on the
  // file size equal to the file's own size kills the process part way through compressing.
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{noise.size(), noise.size()};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    RotatingWriter w(Options(static_cast<int64_t>(noise.size())));
    if (!w.Write(noise) || !w.Rotate()) ::_exit(3);
    w.WaitForBackground();
    ::_exit(4);  // not reached: SIGXFSZ ends the process while it compresses
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  const std::string rotated = "agent-2024-05-01T10-20-30.000.log";
  EXPECT_EQ(Names(dir_ / "logs"), (std::set<std::string>{"agent.log", rotated, rotated + ".gz.tmp"}));

  // The next rotation removes the leftover and compresses both rotated files completely.
  RotatingWriter w(Options(static_cast<int64_t>(noise.size())));
  ASSERT_TRUE(w.Write("after\n"));
  clock_.Advance(1s);
  ASSERT_TRUE(w.Rotate());
  w.WaitForBackground();
  EXPECT_EQ(Names(dir_ / "logs"),
            (std::set<std::string>{"agent.log", rotated + ".gz", "agent-2024-05-01T10-20-31.000.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "logs" / (rotated + ".gz")), noise);
  EXPECT_EQ(Gunzip(dir_ / "logs" / "agent-2024-05-01T10-20-31.000.log.gz"), "after\n");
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
