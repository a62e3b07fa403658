#include "agent/common/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "base/fileutil.h"
#include "base/goformat.h"

namespace logger {
namespace {

// Added to "X.log.gz" while the compressed copy is being written.
constexpr char kCompressingSuffix[] = ".tmp";

std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Splits "agent.log" into "agent" and ".log"; a name without a dot has no extension.
std::pair<std::string, std::string> SplitExt(const std::string& base) {
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Creates `dir` and its missing parents with `mode`; an existing folder is fine.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", dir, errno));
  return {};
}

// Parses the UTC time of a rotated name, "2006-01-02T15-04-05.000".
bool ParseRotatedTime(std::string_view s, std::time_t& out_sec, int& out_ms) {
  if (s.size() != 23) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return false;
  }
  out_sec = timegm(&tm);
  out_ms = num(20, 3);
  return true;
}

// Writes `src` gzip-compressed to `src.gz` with the same permission bits and owner, then
// removes `src`. The copy is made under a temporary name and renamed when complete, so an
// interrupted compression (the agent stopping, a full disk) never leaves a broken `.gz`:
// only `src` and a temporary file, which the next round removes. Only a regular file is
// compressed; a link planted under a rotated name is not followed.
void CompressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return;
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  const std::string dst = src + ".gz";
  const std::string tmp = dst + kCompressingSuffix;
  ::unlink(tmp.c_str());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return;
  }
  (void)::fchmod(out, st.st_mode & 07777);  // the umask must not narrow the copy
  (void)::fchown(out, st.st_uid, st.st_gid);  // only root may give files away; others keep theirs
  // zlib closes the descriptor it is given; ours stays open for the flush to disk.
  const int gz_fd = ::dup(out);
  gzFile gz = gz_fd >= 0 ? gzdopen(gz_fd, "wb") : nullptr;
  if (gz == nullptr) {
    if (gz_fd >= 0) ::close(gz_fd);
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  if (ok && ::fsync(out) != 0) ok = false;
  ::close(out);
  ::close(in);
  if (ok && ::rename(tmp.c_str(), dst.c_str()) == 0) {
    ::unlink(src.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
}

}  // namespace

std::string RotatedName(std::string_view filename, base::Clock::WallTime t) {
  const std::string dir = DirName(filename);
  auto [stem, ext] = SplitExt(BaseName(filename));
  std::string name = fmt::format("{}-{}{}", stem, base::FormatTime(t, base::TimeLayout::kRotatedName, true), ext);
  return filename.find('/') == std::string_view::npos ? name : (dir == "/" ? "/" : dir + "/") + name;
}

RotatingWriter::RotatingWriter(RotatingOptions options)
    : opts_(std::move(options)), clock_(opts_.clock != nullptr ? opts_.clock : &base::RealClock()) {}

RotatingWriter::~RotatingWriter() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  const auto len = static_cast<int64_t>(line.size());
  if (len > opts_.max_size) {
    return base::Fail(base::Errorf("write length {} exceeds maximum file size {}", len, opts_.max_size));
  }
  if (fd_ < 0) {
    if (auto s = OpenExistingOrNew(line.size()); !s) return s;
  }
  if (size_ + len > opts_.max_size) {
    if (auto s = RotateLocked(); !s) return s;
  }
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : ENOSPC;  // no progress at all: the disk is as good as full
    CutBack(written);
    return base::Fail(base::SysError("write", opts_.filename, err));
  }
  size_ += static_cast<int64_t>(written);
  return {};
}

void RotatingWriter::CutBack(size_t written) {
  if (written == 0) return;
  // The file is appended to under mu_ alone, so its end less what this line put there is
  // where the line began. Should the cut fail, the next line still starts on a line of
  // its own.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end >= static_cast<off_t>(written) && ::ftruncate(fd_, end - static_cast<off_t>(written)) == 0) return;
  (void)base::WriteAll(fd_, "\n");
}

void RotatingWriter::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status RotatingWriter::Rotate() {
  std::lock_guard lk(mu_);
  return RotateLocked();
}

base::Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  // Never through a link: one planted as the log would have the agent append to, and at
  // rotation copy, whatever it points at. Non-blocking, so a FIFO cannot hang the writer.
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return OpenNew();
    if (err == ELOOP) return base::Fail(OpenError(err));
    // A FIFO without a reader or a socket refuses the open; neither is a log file.
    struct stat st{};
    if (::lstat(opts_.filename.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail(NotRegularError());
    return OpenNew();  // an unusable old file is set aside and a new one started
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return base::Fail(st.st_mode != 0 ? NotRegularError() : OpenError(err));
  }
  fd_ = fd;
  size_ = st.st_size;
  if (st.st_size + static_cast<int64_t>(write_len) > opts_.max_size) return RotateLocked();
  return {};
}

base::Error RotatingWriter::OpenError(int err) const {
  return base::Errorf("can't open new logfile: {}", base::SysError("open", opts_.filename, err));
}

base::Error RotatingWriter::NotRegularError() const {
  return base::Errorf("can't open new logfile: open {}: not a regular file", opts_.filename);
}

base::Status RotatingWriter::OpenNew(const struct stat* opened) {
  if (auto s = MkdirAll(DirName(opts_.filename), 0744); !s) {
    return base::Fail(base::Errorf("can't make directories for new logfile: {}", s.error().message()));
  }
  const std::string& name = opts_.filename;
  struct stat old{};
  const bool existed = ::lstat(name.c_str(), &old) == 0;
  const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
  if (existed) {
    // Only the regular file the log had open (or, before it opened one, the regular file it
    // found) is moved aside; a link or anything else put in its place is left alone.
    if (S_ISLNK(old.st_mode)) return base::Fail(OpenError(ELOOP));
    if (!S_ISREG(old.st_mode)) return base::Fail(NotRegularError());
    if (opened != nullptr && (old.st_dev != opened->st_dev || old.st_ino != opened->st_ino)) {
      return base::Fail(base::Errorf("can't rename log file: {} is no longer the file the log opened", name));
    }
    const std::string rotated = RotatedName(name, clock_->Now());
    if (::rename(name.c_str(), rotated.c_str()) != 0) {
      return base::Fail(base::Errorf("can't rename log file: {}",
                                     base::SysError(fmt::format("rename {}", name), rotated, errno)));
    }
  }
  // O_EXCL: a link or file that appears between the rename and here is not opened.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(OpenError(errno));
  if (existed) {
    (void)::fchmod(fd, mode);
    (void)::fchown(fd, old.st_uid, old.st_gid);  // only root may give files away; others keep theirs
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingWriter::RotateLocked() {
  struct stat opened{};
  const bool have = fd_ >= 0 && ::fstat(fd_, &opened) == 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto s = OpenNew(have ? &opened : nullptr); !s) return s;
  RequestMill();
  return {};
}

void RotatingWriter::RequestMill() {
  std::lock_guard lk(mill_mu_);
  ++mill_requested_;
  if (!mill_.joinable()) {
    mill_ = std::jthread([this](std::stop_token stop) { MillLoop(stop); });
  }
  mill_cv_.notify_all();
}

void RotatingWriter::WaitForBackground() {
  std::unique_lock lk(mill_mu_);
  mill_cv_.wait(lk, [&] { return mill_done_ >= mill_requested_; });
}

void RotatingWriter::MillLoop(std::stop_token stop) {
  std::unique_lock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, stop, [&] { return mill_done_ < mill_requested_; });
    if (stop.stop_requested()) {
      mill_done_ = mill_requested_;
      mill_cv_.notify_all();
      return;
    }
    const uint64_t target = mill_requested_;
    lk.unlock();
    MillOnce();
    lk.lock();
    mill_done_ = target;
    mill_cv_.notify_all();
  }
}

void RotatingWriter::MillOnce() {
  const std::string dir = DirName(opts_.filename);
  auto [stem, ext] = SplitExt(BaseName(opts_.filename));
  const std::string prefix = stem + "-";

  struct Backup {
    std::string name;  // as found in the folder
    std::time_t sec;
    int ms;
    bool compressed;
  };
  std::vector<Backup> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.starts_with(prefix)) continue;
      bool gz = false;
      std::string_view middle = n.substr(prefix.size());
      if (middle.ends_with(ext + ".gz" + kCompressingSuffix)) {
        // Left by a compression that was cut short (this round has not begun one yet).
        ::unlink((dir + "/" + std::string(n)).c_str());
        continue;
      }
      if (middle.ends_with(ext + ".gz")) {
        gz = true;
        middle.remove_suffix(ext.size() + 3);
      } else if (middle.ends_with(ext)) {
        middle.remove_suffix(ext.size());
      } else {
        continue;
      }
      Backup b{std::string(n), 0, 0, gz};
      if (ParseRotatedTime(middle, b.sec, b.ms)) found.push_back(std::move(b));
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(),
            [](const Backup& a, const Backup& b) { return std::tie(a.sec, a.ms) > std::tie(b.sec, b.ms); });

  auto path = [&](const std::string& n) { return dir + "/" + n; };
  std::vector<Backup> keep;
  // A rotated file and its compressed copy count once: a crash may leave both behind.
  std::set<std::string> kept_names;
  for (auto& b : found) {
    std::string plain = b.compressed ? b.name.substr(0, b.name.size() - 3) : b.name;
    const bool seen = kept_names.count(plain) != 0;
    if (opts_.max_backups > 0 && !seen && static_cast<int>(kept_names.size()) >= opts_.max_backups) {
      ::unlink(path(b.name).c_str());
      continue;
    }
    kept_names.insert(plain);
    keep.push_back(std::move(b));
  }
  if (opts_.max_age.count() > 0) {
    const auto cutoff = std::chrono::system_clock::to_time_t(clock_->Now() - opts_.max_age);
    std::erase_if(keep, [&](const Backup& b) {
      if (b.sec >= cutoff) return false;
      ::unlink(path(b.name).c_str());
      return true;
    });
  }
  if (opts_.compress) {
    for (const auto& b : keep) {
      if (b.compressed) continue;
      // A leftover compressed copy of the same name is replaced by a fresh one.
      CompressFile(path(b.name));
    }
  }
}

}  // namespace logger
