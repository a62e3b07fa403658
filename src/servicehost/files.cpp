#include "servicehost/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fileutil.h"
#include "servicehost/service.h"

namespace servicehost::internal {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Status RefuseExisting(const std::string& path) {
  if (PathExists(path)) return base::Fail(base::Errorf("Init already exists: {}", path));
  return {};
}

base::Status CreateFile(const std::string& path, int flags, unsigned mode, std::string_view content) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  if (auto w = base::WriteAll(fd, content); !w) {
    ::close(fd);
    return base::Fail(base::SysError("write", path, w.error().code()));
  }
  if (::close(fd) != 0) return base::Fail(base::SysError("close", path, errno));
  return {};
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::SysError("remove", path, errno));
  return {};
}

base::Status WriteDefinition(const Service& s, const std::string& path, int flags, unsigned mode,
                             const std::function<std::string(const std::string& program)>& render) {
  if (auto st = RefuseExisting(path); !st) return st;
  auto program = s.ProgramPath();
  if (!program) return base::Fail(program.error());
  return CreateFile(path, flags, mode, render(*program));
}

base::Status RunControl(const Service& s, const std::string& program, const std::vector<std::string>& args) {
  auto out = s.host().runner->Run(program, args, false);
  if (!out) return base::Fail(out.error());
  return {};
}

std::string ShellWord(std::string_view s) {
  auto safe = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/._-+,:=@%", c) != nullptr);
  };
  bool plain = !s.empty();
  for (char c : s) plain = plain && safe(c);
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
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
