/*
 * Turns messages into timestamped lines for a console sink or the system log's datagram socket,
 * and offers a bounded queue that carries write failures to another task. In both loggers the
 * three levels meet in one private Write. The system logger formats its line before taking its
 * lock, then sends, and if needed reconnects and sends again, while holding it. The clock is kept
 * by reference and must outlive the logger.
 */
#include "servicehost/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/fileutil.h"

namespace servicehost {

bool ErrorQueue::Push(base::Error e) {
  {
    // The inner block releases the mutex before the notify, so the woken waiter does not run
    // straight into a held lock.
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<base::Error> ErrorQueue::Pop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The wait returns the predicate's final value, so an error already queued is still handed out
  // after a stop request. With the default token it can end only through a Push.
  if (!cv_.wait(lk, stop, [&] { return !items_.empty(); })) return std::nullopt;
  base::Error e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<base::Error> ErrorQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  base::Error e = std::move(items_.front());
  items_.pop_front();
  return e;
}

namespace {

// localtime_r fills the caller's own tm, so threads do not share the static buffer of localtime.
std::tm LocalTime(base::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger(std::shared_ptr<base::LogSink> sink, base::Clock& clock) : sink_(std::move(sink)), clock_(clock) {}

  base::Status Error(std::string_view msg) override { return Write("E: ", msg); }
  base::Status Warning(std::string_view msg) override { return Write("W: ", msg); }
  base::Status Info(std::string_view msg) override { return Write("I: ", msg); }

 private:
  base::Status Write(std::string_view prefix, std::string_view msg) {
    std::tm tm = LocalTime(clock_);
    // The prefix brings its own blank: at 9:05:03 an Info line starts "I: 09:05:03 ".
    std::string line = fmt::format("{}{:02}:{:02}:{:02} {}", prefix, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
    if (line.empty() || line.back() != '\n') line += '\n';
    return sink_->Write(line);
  }

  std::shared_ptr<base::LogSink> sink_;
  base::Clock& clock_;
};

constexpr int kSevError = 3;
constexpr int kSevWarning = 4;
constexpr int kSevInfo = 6;
// A syslog priority is facility times 8 plus severity, so a facility other than 0 must be stored
// already shifted for the OR in Write. With 0, an error line starts with "<3>".
constexpr int kFacility = 0;

base::Result<int> DialUnixgram(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps room for the terminating NUL, which the zeroed addr supplies after the memcpy.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("dial unixgram {}: socket path too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("dial unixgram {}: socket: {}", path, base::ErrnoText(errno)));
  // Connecting a datagram socket fixes its peer, so Send needs no address, and a missing daemon is
  // noticed here.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("dial unixgram {}: connect: {}", path, base::ErrnoText(err)));
  }
  return fd;
}

class SystemLogger final : public Logger {
 public:
  SystemLogger(int fd, std::string path, std::string tag, std::shared_ptr<ErrorQueue> errors, base::Clock& clock)
      : fd_(fd), path_(std::move(path)), tag_(std::move(tag)), errors_(std::move(errors)), clock_(clock) {}
  // The logger owns the descriptor it was constructed with and any later replacement.
  ~SystemLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Error(std::string_view msg) override { return Write(kSevError, msg); }
  base::Status Warning(std::string_view msg) override { return Write(kSevWarning, msg); }
  base::Status Info(std::string_view msg) override { return Write(kSevInfo, msg); }

 private:
  base::Status Write(int severity, std::string_view msg) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = LocalTime(clock_);
    // The day is padded with a blank, not a zero, as in "Jan  2".
    std::string line = fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}", kFacility | severity, kMonths[tm.tm_mon],
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag_, ::getpid(), msg);
    if (line.back() != '\n') line += '\n';

    // Held across the reconnect too, so no other thread can send on fd_ while it is closed and
    // replaced.
    std::lock_guard lk(mu_);
    base::Status st = Send(line);
    if (!st) {
      // The daemon may have restarted and left our socket unconnected: one fresh connection.
      if (auto fd = DialUnixgram(path_)) {
        ::close(fd_);
        // The old socket is given up only once a new one exists. If dialling fails, fd_ stays open
        // and st keeps the first error.
        fd_ = *fd;
        st = Send(line);
      }
    }
    // A full queue drops the error, but the caller still receives it through st.
    if (!st && errors_) errors_->Push(st.error());
    return st;
  }

  base::Status Send(const std::string& line) {  // requires mu_
    while (true) {
      // One send is one whole datagram, so there is no partial write to continue. MSG_NOSIGNAL
      // asks for an error instead of SIGPIPE.
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
      if (n >= 0) return {};
      if (errno != EINTR) return base::Fail(base::Errorf("write unixgram {}: {}", path_, base::ErrnoText(errno)));
    }
  }

  std::mutex mu_;
  int fd_;  // guarded by mu_
  const std::string path_;
  const std::string tag_;
  std::shared_ptr<ErrorQueue> errors_;
  base::Clock& clock_;
};

}  // namespace

std::shared_ptr<Logger> NewConsoleLogger(std::shared_ptr<base::LogSink> sink, base::Clock& clock) {
  return std::make_shared<ConsoleLogger>(std::move(sink), clock);
}

base::Result<std::shared_ptr<Logger>> NewSystemLogger(const std::string& socket_path, const std::string& tag,
                                                      std::shared_ptr<ErrorQueue> errors, base::Clock& clock) {
  // Dialling before construction means a failure is returned at once and no logger is made.
  auto fd = DialUnixgram(socket_path);
  if (!fd) return base::Fail(fd.error());
  return std::shared_ptr<Logger>(std::make_shared<SystemLogger>(*fd, socket_path, tag, std::move(errors), clock));
}

}  // namespace servicehost
