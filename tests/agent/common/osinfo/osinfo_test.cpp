/*
 * Checks how the operating system's name and version are found, from splitting a release file into
 * lines, through parsing them, to the pair that GetOsNameVersion chooses, logs and caches. The
 * fixture points the settings at files in a temporary folder and collects log messages in a sink,
 * so a case only has to prepare those files and compare the results. The pair is cached for the
 * whole process: a test that wants the files read again must call ResetOsNameVersionForTest first.
 */
#include "agent/common/osinfo/osinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/settings.h"

namespace osinfo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    // Lines may come from several threads at once. A line must hold at least the 20 characters of
    // the prefix (10 for the date, 8 for the time, 2 spaces), because substr throws when it starts
    // beyond the end.
    std::lock_guard lk(mu);
    // Drop the short prefix "2006/01/02 15:04:05 " and the line break.
    std::string_view msg = line.substr(20);
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    lines.emplace_back(msg);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class OsInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osinfo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    os_release = dir + "/os-release";
    centos_release = dir + "/centos-release";
    base::Settings s;
    s.os_release_file = os_release;
    s.centos_release_file = centos_release;
    base::SetSettings(s);
    // Without this, a pair cached by an earlier test would be returned and the new paths never
    // read.
    ResetOsNameVersionForTest();
    sink = std::make_shared<CaptureSink>();
    base::log::SetSink(sink);
  }
  void TearDown() override {
    base::log::SetSink(nullptr);
    base::SetSettings(base::Settings());
    ResetOsNameVersionForTest();
    std::system(("rm -rf " + dir).c_str());
  }
  void Write(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  // A Unix socket: it exists and is no folder, yet cannot be opened, even by root.
  void MakeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating null that strcpy adds.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the file system entry, which stays after the descriptor is closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  std::string dir, os_release, centos_release;
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(OsInfoTest, LinuxReleaseFileNameAndVersionLines) {
  struct Case {
    std::string content;
    std::string name, version;
  };
  // The rules by example: name and version stop at a hyphen ("15-SP4" gives 15), a version keeps
  // at most two numbers (22.04.3 gives 22.04), and the last VERSION line wins. What cannot be
  // parsed stays empty here; the defaults come in with GetOsNameVersion.
  const std::vector<Case> cases = {
      {"NAME=\"Corvex Linux Server\"\nVERSION=\"7.9\"\nID=\"corvex\"\n", "Corvex Linux Server", "7.9"},
      {"NAME=Ubuntu\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n", "Ubuntu", "22.04"},
      {"NAME=\"Corvex-Linux\"\nVERSION=\"15-SP4\"\n", "Corvex", "15"},
      {"NAME=SLES\nVERSION=\"8\"\nVERSION=\"9.1\"\n", "SLES", "9.1"},
      // Keys that merely contain NAME or VERSION do not count.
      {"PRETTY_NAME=\"Other 5\"\nVERSION_ID=\"3.2\"\nNAME=Debian\n", "Debian", ""},
      {"NAME=\nVERSION=\"rolling\"\n", "", ""},
      {"NAME=\"-\"\nVERSION=\n", "", ""},
      // Carriage returns are line ends, not white space of the name.
      {"NAME=Debian GNU/Linux\r\nVERSION=\"12 (bookworm)\"\r\n", "Debian GNU/Linux", "12"},
      // Only the text up to the next '=' is the value.
      {"NAME=\"a=b\"\nVERSION=1.2=3.4", "a", "1.2"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Write(os_release, c.content);
    EXPECT_EQ(parseLinuxReleaseFile(os_release), NameVersion(c.name, c.version)) << c.content;
  }
  EXPECT_THAT(sink->lines, IsEmpty());
}

TEST_F(OsInfoTest, FirstCallChoosesTheFileAppliesDefaultsAndLogs) {
  enum class Os { kAbsent, kFolder, kSocket, kFifo, kZeroDevice, kFile };
  struct Case {
    std::string label;
    Os os;
    std::string os_content;
    std::optional<std::string> centos;
    NameVersion want;
    std::vector<std::string> log;
    // Filled only where os-release is not a regular file; size and line-length errors go to the
    // log alone.
    std::string stdout_text;
  };
  const std::string long_line(64 * 1024, 'x');
  // Lines of 13 bytes stay far below the line limit, so only the total above 1048576 bytes can
  // fail. NAME and VERSION come first to show that a failed read discards them too.
  std::string huge = "NAME=Ubuntu\nVERSION=\"22.04\"\n";
  while (huge.size() <= (1u << 20)) huge += "X=0123456789\n";
  // The file is chosen by existence: an absent path or a folder falls back to the CentOS file,
  // while anything else is final, so a socket gives linux and Unknown even with a CentOS file
  // beside it.
  const std::vector<Case> cases = {
      {"os-release", Os::kFile, "NAME=\"Corvex Linux Server\"\nVERSION=\"7.9\"\n", "CentOS release 6.10", {"Corvex Linux Server", "7.9"},
       {"osName:Corvex Linux Server, osVersion:7.9"}, ""},
      {"no NAME or VERSION", Os::kFile, "ID=x\nVERSION=\"none\"\n", std::nullopt, {"linux", "Unknown"},
       {"osName:linux, osVersion:Unknown"}, ""},
      {"centos fallback", Os::kAbsent, "", "CentOS release 6.10 (Final)\n", {"CentOS", "6.10"},
       {"osVersion is  6.10", "osName:CentOS, osVersion:6.10"}, ""},
      {"os-release is a folder", Os::kFolder, "", "CentOS Linux release 7.9.2009 (Core)", {"CentOS", "7.9"},
       {"osVersion is  7.9", "osName:CentOS, osVersion:7.9"}, ""},
      {"centos without number", Os::kAbsent, "", "CentOS Stream", {"CentOS", "Unknown"},
       {"osVersion is  ", "osName:CentOS, osVersion:Unknown"}, ""},
      {"no release file", Os::kAbsent, "", std::nullopt, {"CentOS", "Unknown"},
       {"open " + centos_release + ": no such file or directory", "osName:CentOS, osVersion:Unknown"}, ""},
      {"os-release is a socket", Os::kSocket, "", "CentOS release 6.10", {"linux", "Unknown"},
       {"open " + os_release + ": not a regular file", "osName:linux, osVersion:Unknown"},
       "open " + os_release + ": not a regular file: " + os_release + "\n"},
      // Neither may block the start or read without end.
      {"os-release is a FIFO", Os::kFifo, "", "CentOS release 6.10", {"linux", "Unknown"},
       {"open " + os_release + ": not a regular file", "osName:linux, osVersion:Unknown"},
       "open " + os_release + ": not a regular file: " + os_release + "\n"},
      {"os-release leads to /dev/zero", Os::kZeroDevice, "", "CentOS release 6.10", {"linux", "Unknown"},
       {"open " + os_release + ": not a regular file", "osName:linux, osVersion:Unknown"},
       "open " + os_release + ": not a regular file: " + os_release + "\n"},
      {"os-release over 1 MiB of short lines", Os::kFile, huge, std::nullopt, {"linux", "Unknown"},
       {"read " + os_release + ": file is larger than 1048576 bytes", "osName:linux, osVersion:Unknown"}, ""},
      {"line over 64 KiB", Os::kFile, "NAME=Ubuntu\nVERSION=\"22.04\"\nX=" + long_line + "\n", std::nullopt,
       {"linux", "Unknown"}, {"bufio.Scanner: token too long", "osName:linux, osVersion:Unknown"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes whatever kind of entry the previous case left; for the link to /dev/zero, rm deletes
    // the link and not the device.
    std::system(("rm -rf " + os_release + " " + centos_release).c_str());
    switch (c.os) {
      case Os::kAbsent:
        break;
      case Os::kFolder:
        ASSERT_EQ(::mkdir(os_release.c_str(), 0755), 0);
        break;
      case Os::kSocket:
        MakeSocket(os_release);
        break;
      case Os::kFifo:
        ASSERT_EQ(::mkfifo(os_release.c_str(), 0644), 0);
        break;
      case Os::kZeroDevice:
        ASSERT_EQ(::symlink("/dev/zero", os_release.c_str()), 0);
        break;
      case Os::kFile:
        Write(os_release, c.os_content);
        break;
    }
    if (c.centos) Write(centos_release, *c.centos);
    // A cached pair would skip both the files and the log, so the call below has to be a first
    // call again.
    ResetOsNameVersionForTest();
    sink->lines.clear();
    ::testing::internal::CaptureStdout();
    const NameVersion got = GetOsNameVersion();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdout_text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sink->lines, c.log);
  }
}

TEST_F(OsInfoTest, LaterCallsReturnTheCachedPairAndLogNothing) {
  Write(os_release, "NAME=Ubuntu\nVERSION=\"22.04\"\n");
  std::vector<std::thread> threads;
  std::vector<NameVersion> got(8);
  // Eight threads race for the first call. The index is copied and each thread writes its own
  // element, so the results need no lock; the single log line checked below shows that the pair
  // was logged once.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = GetOsNameVersion(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, NameVersion("Ubuntu", "22.04"));
  EXPECT_THAT(sink->lines, ElementsAre("osName:Ubuntu, osVersion:22.04"));

  // New content on disk changes nothing, because the pair stays cached until it is reset.
  Write(os_release, "NAME=Other\nVERSION=\"1\"\n");
  EXPECT_EQ(GetOsNameVersion(), NameVersion("Ubuntu", "22.04"));
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST_F(OsInfoTest, ReadLinesLimitAndLineEnds) {
  const std::string max_line(65535, 'a');
  struct Case {
    std::string content;
    std::vector<std::string> lines;
    bool error;
  };
  // A line may hold 65535 bytes before its line break; one more fails. A carriage return is
  // stripped from the result but still counts, so 65535 bytes plus "\r\n" fail as well. On an
  // error the lines before it are kept and later ones are left out. A final line break adds no
  // empty line.
  const std::vector<Case> cases = {
      {"a\nb", {"a", "b"}, false},
      {"a\r\n\nb\n", {"a", "", "b"}, false},
      {max_line + "\n" + max_line, {max_line, max_line}, false},
      {"first\n" + max_line + "b\nlast\n", {"first"}, true},
      {"first\n" + max_line + "\r\n", {"first"}, true},
  };
  for (const auto& c : cases) {
    Write(os_release, c.content);
    const Lines r = readLines(os_release);
    EXPECT_EQ(r.lines, c.lines);
    ASSERT_EQ(r.error.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(r.error->message(), "bufio.Scanner: token too long");
    }
  }
}

TEST_F(OsInfoTest, FileExistsIsFalseForFoldersAndMissingPaths) {
  Write(os_release, "x");
  EXPECT_TRUE(fileExists(os_release));
  EXPECT_FALSE(fileExists(dir));
  EXPECT_FALSE(fileExists(dir + "/missing"));
  // A path that runs through a regular file counts as missing, not as an error.
  EXPECT_FALSE(fileExists(os_release + "/below-a-file"));
}

}  // namespace
}  // namespace osinfo
