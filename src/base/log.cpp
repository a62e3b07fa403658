#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/clock.h"

namespace base {
namespace {

class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);  // a line that needs several writes stays whole
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("write: {}", std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

std::mutex g_mu;
std::shared_ptr<LogSink> g_sink;  // guarded by g_mu
std::atomic<bool> g_long{false};
std::atomic<bool> g_debug{false};

// Formatting the local date and time is the costly part of a line; it changes once a second,
// so the last second's text is kept.
struct SecondCache {
  std::time_t second = -1;
  char text[20] = {};  // "2006/01/02 15:04:05"
};
thread_local SecondCache t_cache;

std::string_view BaseName(std::string_view path) {
  auto pos = path.find_last_of('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

namespace log {

void SetSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}
std::shared_ptr<LogSink> Sink() {
  std::lock_guard lk(g_mu);
  return g_sink ? g_sink : StderrSink();
}
void SetLongPrefix(bool on) { g_long = on; }
bool LongPrefix() { return g_long; }
void SetDebug(bool on) { g_debug = on; }
bool Debug() { return g_debug; }

std::string Prefix(std::chrono::system_clock::time_point t, bool long_prefix, std::string_view file, unsigned line) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const std::time_t sec = static_cast<std::time_t>(floor<seconds>(since).count());
  if (t_cache.second != sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    fmt::format_to_n(t_cache.text, sizeof t_cache.text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    t_cache.second = sec;
  }
  std::string out;
  out.reserve(64);
  out.append(t_cache.text, 19);
  if (long_prefix) {
    const auto micros = duration_cast<microseconds>(since - floor<seconds>(since)).count();
    fmt::format_to(std::back_inserter(out), ".{:06} {}:{}: ", micros, BaseName(file), line);
  } else {
    out.push_back(' ');
  }
  return out;
}

void Output(const std::source_location& loc, std::string_view message) {
  std::string line = Prefix(RealClock().Now(), g_long, loc.file_name(), loc.line());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // A sink that fails drops the line; the next line tries again.
  (void)Sink()->Write(line);
}

}  // namespace log
}  // namespace base
