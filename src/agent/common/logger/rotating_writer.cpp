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
// removes `src`. A failure leaves `src` in place and removes the partial copy.
void CompressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return;
  }
  const std::string dst = src + ".gz";
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return;
  }
  (void)::fchmod(out, st.st_mode & 07777);  // the umask must not narrow the copy
  (void)::fchown(out, st.st_uid, st.st_gid);  // only root may give files away; others keep theirs
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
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
  ::close(in);
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());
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
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("write", opts_.filename, errno));
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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
  struct stat st{};
  if (::stat(opts_.filename.c_str(), &st) != 0) return OpenNew();
  if (st.st_size + static_cast<int64_t>(write_len) > opts_.max_size) return RotateLocked();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // an unusable old file is set aside and a new one started
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Status RotatingWriter::OpenNew() {
  if (auto s = MkdirAll(DirName(opts_.filename), 0744); !s) {
    return base::Fail(base::Errorf("can't make directories for new logfile: {}", s.error().message()));
  }
  const std::string& name = opts_.filename;
  struct stat old{};
  const bool existed = ::stat(name.c_str(), &old) == 0;
  const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
  if (existed) {
    const std::string rotated = RotatedName(name, clock_->Now());
    if (::rename(name.c_str(), rotated.c_str()) != 0) {
      return base::Fail(base::Errorf("can't rename log file: {}",
                                     base::SysError(fmt::format("rename {}", name), rotated, errno)));
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::Errorf("can't open new logfile: {}", base::SysError("open", name, errno)));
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto s = OpenNew(); !s) return s;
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
