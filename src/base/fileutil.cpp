/*
 * Wraps raw system calls for reading whole files, writing in full and walking a folder. A regular
 * file passes two gates: the opener checks its type by path and again on the descriptor, then the
 * reader holds it to the size limit before and during the read. Where a failed call is followed by
 * close, errno is copied first, since close may overwrite it.
 */
#include "base/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), err);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// The error for a path whose type is not a regular file.
Error NotRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return SysError("open", path, EISDIR);
  return Error(fmt::format("open {}: not a regular file", path), EINVAL).WithKind("not_regular");
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path, bool follow_links) {
  // Look before opening: opening a FIFO or a device can block or act on the device.
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return Fail(SysError("open", path, errno));
  }
  // lstat describes the link itself, so without this step the type check below would report a link
  // as not a regular file instead of ELOOP.
  if (!follow_links && S_ISLNK(st.st_mode)) return Fail(SysError("open", path, ELOOP));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  // The path may have been swapped since; the descriptor is what counts.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(SysError("open", path, errno));
  // If a FIFO took the file's place after the first look, the non-blocking open returns at once
  // and the second type check refuses it here.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("open", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegular(path, st.st_mode));
  }
  return fd;
}

Error FileTooLarge(std::string_view path, size_t max_bytes) {
  return Error(fmt::format("read {}: file is larger than {} bytes", path, max_bytes), EFBIG).WithKind("too_large");
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, bool follow_links) {
  auto opened = OpenRegularFile(path, follow_links);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    return Fail(FileTooLarge(path, max_bytes));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    // Ask for one byte past the limit so a file that grew since fstat (or reports no size,
    // as /proc files do) is still caught.
    const size_t room = max_bytes - data.size() + 1;
    // With a limit of 10 and 10 bytes held, room is 1: end of file returns 0 and the read
    // succeeds, while one more byte is refused below. The data held stays within the limit, so the
    // subtraction cannot wrap.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - data.size()) {
      ::close(fd);
      return Fail(FileTooLarge(path, max_bytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(ErrnoText(errno), errno));
    }
    // A write that accepts nothing sets no errno and could repeat without end, so it ends the loop
    // as an error.
    if (n == 0) return Fail(Error("short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool ForEachEntry(const std::string& dir, const std::function<void(int dir_fd, std::string_view name)>& fn) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  // On success the stream owns dfd and closedir closes it, so fn must leave it open; on failure it
  // is still ours to close.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return false;
  }
  while (const dirent* e = ::readdir(d)) fn(dfd, e->d_name);
  ::closedir(d);
  return true;
}

void RemoveTemporariesOfDeadProcesses(const std::string& dir, std::string_view prefix) {
  const pid_t self = ::getpid();
  ForEachEntry(dir, [&](int dfd, std::string_view name) {
    if (!name.starts_with(prefix)) return;
    const std::string_view rest = name.substr(prefix.size());
    // With the prefix "x.", the name "x.123.tmp" leaves "123.tmp", so digits is 3 and the pid
    // becomes 123. The name "x.123" has nothing after its number and stays.
    const size_t digits = rest.find_first_not_of("0123456789");
    // Up to nine digits fit a pid_t; anything else is not one of these names.
    if (digits == 0 || digits > 9 || digits == std::string_view::npos || rest[digits] != '.') return;
    pid_t pid = 0;
    for (char c : rest.substr(0, digits)) pid = pid * 10 + (c - '0');
    // kill takes 0 as the caller's own process group, so a pid of 0 must stop here.
    if (pid <= 0 || pid == self) return;
    // Signal 0 delivers nothing and only tests for existence. EPERM means that a process with this
    // pid exists, so its file stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) return;  // alive, or not ours to judge
    const std::string n(name);
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) (void)::unlinkat(dfd, n.c_str(), 0);
  });
}

}  // namespace base
