#include "base/fileutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ErrnoText, LowersOnlyTheFirstLetter) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(ErrnoText(err), want) << err;
}

TEST(SysError, NamesTheOperationAndPathAndKeepsTheErrno) {
  const Error e = SysError("rename /var/log/a.log", "/var/log/b.log", EXDEV);
  EXPECT_EQ(e.message(), "rename /var/log/a.log /var/log/b.log: invalid cross-device link");
  EXPECT_EQ(e.code(), EXDEV);
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileutil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir;
};

TEST_F(ReadFileTest, ReadsWholeFilesAndReportsFailures) {
  // Larger than one read buffer, with a NUL inside, so a short or text-only read shows.
  std::string big(40000, 'x');
  big[123] = '\0';
  big.back() = '\n';
  struct Case {
    std::string path;
    std::optional<std::string> want;  // nullopt: an error is expected
    std::string error;
    int code;
  };
  const std::vector<Case> cases = {
      {Write("small", "NAME=x\nVERSION=1\n"), "NAME=x\nVERSION=1\n", "", 0},
      {Write("empty", ""), "", "", 0},
      {Write("big", big), big, "", 0},
      {dir + "/missing", std::nullopt, "open " + dir + "/missing: no such file or directory", ENOENT},
      {dir, std::nullopt, "read " + dir + ": is a directory", EISDIR},
  };
  const size_t fds_before = OpenDescriptors();
  for (const Case& c : cases) {
    auto got = ReadFile(c.path);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().code(), c.code) << c.path;
    }
  }
  // Failed reads close what they opened too.
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST_F(ReadFileTest, ReadRegularFileWithoutFollowingLinksRefusesAPlantedLink) {
  const std::string ten = Write("ten", "0123456789");
  fs::create_symlink(ten, dir + "/link-to-ten");
  auto direct = ReadRegularFile(ten, 10, /*follow_links=*/false);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(*direct, "0123456789");
  auto linked = ReadRegularFile(dir + "/link-to-ten", 10, /*follow_links=*/false);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "open " + dir + "/link-to-ten: too many levels of symbolic links");
  EXPECT_EQ(linked.error().code(), ELOOP);
}

TEST_F(ReadFileTest, ReadRegularFileRefusesWhatCouldBlockOrNeverEnd) {
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir + "/fifo", dir + "/link-to-fifo");
  const std::string ten = Write("ten", "0123456789");
  fs::create_symlink(ten, dir + "/link-to-ten");
  struct Case {
    std::string path;
    size_t limit;
    std::optional<std::string> want;  // nullopt: an error is expected
    std::string error;
    int code;
  };
  const std::vector<Case> cases = {
      {ten, 10, "0123456789", "", 0},
      {dir + "/link-to-ten", 10, "0123456789", "", 0},
      {Write("empty", ""), 0, "", "", 0},
      {ten, 9, std::nullopt, "read " + ten + ": file is larger than 9 bytes", EFBIG},
      // Reports a size of 0 but has content: the read itself must stop at the limit.
      {"/proc/self/status", 16, std::nullopt, "read /proc/self/status: file is larger than 16 bytes", EFBIG},
      // Would block in open() for want of a writer.
      {dir + "/fifo", kMiB, std::nullopt, "open " + dir + "/fifo: not a regular file", EINVAL},
      {dir + "/link-to-fifo", kMiB, std::nullopt, "open " + dir + "/link-to-fifo: not a regular file", EINVAL},
      // Would be read until memory runs out.
      {"/dev/zero", kMiB, std::nullopt, "open /dev/zero: not a regular file", EINVAL},
      {dir, kMiB, std::nullopt, "open " + dir + ": is a directory", EISDIR},
      {dir + "/missing", kMiB, std::nullopt, "open " + dir + "/missing: no such file or directory", ENOENT},
  };
  const size_t fds_before = OpenDescriptors();
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, c.limit);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().code(), c.code) << c.path;
    }
  }
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

// A pid that no process has: a child that has exited and been waited for.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(RemoveTemporariesOfDeadProcesses, RemovesOnlyTheLeftoversOfGoneProcesses) {
  const fs::path dir = fs::temp_directory_path() / ("leftovers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const pid_t dead = DeadPid();
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string d = std::to_string(dead);
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "precious";
  auto put = [&](const std::string& name) { std::ofstream(dir / name) << "partial"; };
  // These two go: a dead writer's file, and a link in its place (removed, not followed).
  put(".rec." + d + ".1.tmp");
  fs::create_symlink(victim, dir / (".rec." + d + ".link.tmp"));
  const std::set<std::string> kept = {
      "victim",
      ".rec." + std::to_string(::getpid()) + ".1.tmp",  // this process
      ".rec." + std::to_string(live) + ".1.tmp",         // a live one
      ".rec." + d + ".folder",                           // not a file
      ".rec.tmpABCDEF",                                   // no pid in the name
      ".rec." + d,                                        // no dot after the pid
      ".rec.1234567890.1.tmp",                            // more digits than a pid has
      ".other." + d + ".1.tmp",                           // another file's temporary
      "rec." + d + ".1.tmp",
  };
  for (const auto& name : kept) {
    if (name == "victim") continue;
    if (name == ".rec." + d + ".folder") {
      fs::create_directory(dir / name);
    } else {
      put(name);
    }
  }

  RemoveTemporariesOfDeadProcesses(dir.string(), ".rec.");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "precious");

  // A folder that is missing or not a folder is left alone.
  RemoveTemporariesOfDeadProcesses((dir / "missing").string(), ".rec.");
  RemoveTemporariesOfDeadProcesses(victim.string(), ".rec.");
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
