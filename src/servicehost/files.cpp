/*
 * Installs, replaces and removes definition files, runs control programs and quotes text for shell
 * scripts. WriteDefinition drives the install step: it refuses an existing file unless updating is
 * on, resolves the program, renders the text, and then creates the file, leaves it alone or swaps
 * it through ReplaceFile, which itself builds on CreateFile. Errors come back as values, and no
 * state is kept between calls.
 */
#include "servicehost/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <filesystem>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "servicehost/service.h"

namespace servicehost::internal {
namespace {

// Our definitions are a few kilobytes; a larger file there is not one of ours and is replaced.
constexpr size_t kMaxDefinitionBytes = 64 * 1024;

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat follows links, unlike PathExists, so a link to a regular file qualifies.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Status RefuseExisting(const std::string& path) {
  if (PathExists(path)) return base::Fail(base::Errorf("Init already exists: {}", path));
  return {};
}

base::Status CreateFile(const std::string& path, unsigned mode, std::string_view content) {
  // O_EXCL makes the open fail when anything already has the name, even a dangling link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  // The error number comes in as an argument because close and unlink may overwrite errno.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::SysError(op, path, err));
  };
  // The umask must neither widen nor narrow what the init system expects.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (auto w = base::WriteAll(fd, content); !w) return fail("write", w.error().code());
  // close can be the first call to report a failed write. The fail helper is not used here, since
  // it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::SysError("close", path, err));
  }
  return {};
}

base::Status ReplaceFile(const std::string& path, unsigned mode, std::string_view content) {
  const std::filesystem::path target(path);
  // For "/etc/init/a.conf" and pid 42 this is "/etc/init/.a.conf.42.tmp". The same folder normally
  // means the same file system, which rename needs.
  const std::string tmp =
      (target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), ::getpid())).string();
  // A leftover of an earlier run with our pid; a planted link is removed, never followed.
  ::unlink(tmp.c_str());
  // CreateFile has already removed its partial file, so there is nothing to clean up.
  if (auto st = CreateFile(tmp, mode, content); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("rename", path, err));
  }
  return {};
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::SysError("remove", path, errno));
  return {};
}

base::Result<Written> WriteDefinition(const Service& s, const std::string& path, unsigned mode,
                                      const std::function<std::string(const std::string& program)>& render) {
  if (!s.host().update_existing) {
    if (auto st = RefuseExisting(path); !st) return base::Fail(st.error());
  }
  auto program = s.ProgramPath();
  if (!program) return base::Fail(program.error());
  const std::string content = render(*program);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::SysError("stat", path, errno));
    // If a file appears after the lstat, the exclusive create fails rather than overwriting it.
    if (auto created = CreateFile(path, mode, content); !created) return base::Fail(created.error());
    return Written::kCreated;
  }
  if (!S_ISREG(st.st_mode)) {
    base::Logf("service definition {} is not a regular file; left as it is", path);
    return Written::kUnchanged;
  }
  // A failed read is not reported; it only rules out "unchanged", so the file is replaced.
  auto old = base::ReadRegularFile(path, kMaxDefinitionBytes, /*follow_links=*/false);
  // The permission bits count too: equal text with mode 0600 where 0644 is wanted is still
  // rewritten.
  if (old && *old == content && (st.st_mode & 07777) == mode) return Written::kUnchanged;
  if (auto replaced = ReplaceFile(path, mode, content); !replaced) return base::Fail(replaced.error());
  return Written::kRewritten;
}

base::Status RunControl(const Service& s, const std::string& program, const std::vector<std::string>& args) {
  auto out = s.host().runner->Run(program, args, false);
  if (!out) return base::Fail(out.error());
  return {};
}

std::string ShellWord(std::string_view s) {
  // The test for 0 is needed because strchr also finds the terminating NUL of its list.
  auto safe = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/._-+,:=@%", c) != nullptr);
  };
  // An empty text must be quoted, or the word would vanish from the command line.
  bool plain = !s.empty();
  for (char c : s) plain = plain && safe(c);
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string ShellInDoubleQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace servicehost::internal
