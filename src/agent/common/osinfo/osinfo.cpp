/*
 * Works out a distribution name and version from small text files and caches the pair. On a cache
 * miss GetOsNameVersion holds the lock while getOsVersion picks one of two parsers, by whether the
 * first file exists. Both parsers search with the same unanchored version pattern and turn a read
 * failure into an empty version, which GetOsNameVersion replaces with a default before filling the
 * cache.
 */
#include "agent/common/osinfo/osinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/settings.h"

namespace osinfo {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // a line and its line end must fit in this
constexpr size_t kMaxFile = base::kMiB;  // a release file is a few hundred bytes

// The first run of word characters, spaces and slashes. An opening quote is stepped over and the
// closing one ends the run, so "Red Hat Enterprise Linux" in quotes comes out whole and without
// them.
const RE2& NamePattern() {
  static const RE2 re(R"(([\w\s/]+))");
  return re;
}
// Takes at most one dotted part after the first number: "22.04.3 LTS" gives "22.04" and "7 (Core)"
// gives "7".
const RE2& VersionPattern() {
  static const RE2 re(R"((\d+(?:\.\d+)?))");
  return re;
}

// PartialMatch fills `m` from the first capture group, so a pattern passed here needs a group
// around the text wanted.
std::string FirstMatch(const RE2& re, std::string_view text) {
  std::string m;
  if (!RE2::PartialMatch(text, re, &m)) return "";
  return m;
}

// Splits at every '=' and returns the second part, or nullopt when there is none.
std::optional<std::string_view> SecondPart(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(eq + 1);
  return rest.substr(0, rest.find('='));
}

std::mutex g_mu;
NameVersion g_cached;  // guarded by g_mu; empty name until the first call

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

Lines readLines(const std::string& path) {
  Lines out;
  // Only a regular file: a FIFO would block the start, a device never end.
  auto opened = base::OpenRegularFile(path);
  if (!opened) {
    base::Error err = opened.error();
    std::fputs(fmt::format("{}: {}\n", err.message(), path).c_str(), stdout);
    std::fflush(stdout);
    out.error = std::move(err);
    return out;
  }
  const int fd = *opened;
  size_t total = 0;
  std::string line;
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.lines.push_back(std::move(line));
    line.clear();
  };
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = base::SysError("read", path, errno);
      break;
    }
    if (n == 0) {
      // A last line without a line end still counts; a file that ends in '\n' gets no extra empty
      // line.
      if (!line.empty()) finish_line();
      break;
    }
    total += static_cast<size_t>(n);
    if (total > kMaxFile) {
      out.error = base::FileTooLarge(path, kMaxFile);
      break;
    }
    bool too_long = false;
    for (std::string_view chunk(buf, static_cast<size_t>(n)); !chunk.empty();) {
      const auto nl = chunk.find('\n');
      // Without a '\n' in the chunk this appends all of it, and `line` carries the unfinished text
      // over to the next read.
      line.append(chunk.substr(0, nl));
      if (line.size() >= kMaxLine) {
        too_long = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
    if (too_long) {
      out.error = base::Error("bufio.Scanner: token too long");
      break;
    }
  }
  ::close(fd);
  return out;
}

NameVersion parseLinuxReleaseFile(const std::string& path) {
  Lines r = readLines(path);
  if (r.error) {
    base::Logf("{}", *r.error);
    return {};
  }
  NameVersion nv;
  for (const std::string& line : r.lines) {
    // The '=' is part of the test, so VERSION_ID= is not taken for VERSION=. When a key is
    // repeated, the last line wins.
    if (line.starts_with("NAME=")) {
      if (auto v = SecondPart(line)) nv.first = FirstMatch(NamePattern(), *v);
    } else if (line.starts_with("VERSION=")) {
      if (auto v = SecondPart(line)) nv.second = FirstMatch(VersionPattern(), *v);
    }
  }
  return nv;
}

NameVersion parseCentOsReleaseFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxFile);
  if (!text) {
    base::Logf("{}", text.error());
    return {"CentOS", ""};
  }
  const std::string version = FirstMatch(VersionPattern(), *text);
  base::Logf("osVersion is  {}", version);
  return {"CentOS", version};
}

// Existence alone decides: an os-release file that is there but can't be read gives an empty pair,
// not a try at the CentOS file.
NameVersion getOsVersion(const std::string& os_release_path, const std::string& centos_release_path) {
  if (fileExists(os_release_path)) return parseLinuxReleaseFile(os_release_path);
  return parseCentOsReleaseFile(centos_release_path);
}

NameVersion GetOsNameVersion() {
  std::lock_guard lk(g_mu);
  if (!g_cached.first.empty()) return g_cached;
  const base::Settings& s = base::GetSettings();
  NameVersion nv = getOsVersion(s.os_release_file, s.centos_release_file);
  // The name must be filled in before it is cached, because an empty cached name means "not
  // determined yet" and would have the files read again on the next call.
  if (nv.first.empty()) nv.first = "linux";
  if (nv.second.empty()) nv.second = "Unknown";
  g_cached = nv;
  base::Logf("osName:{}, osVersion:{}", g_cached.first, g_cached.second);
  return g_cached;
}

void ResetOsNameVersionForTest() {
  std::lock_guard lk(g_mu);
  g_cached = {};
}

}  // namespace osinfo
