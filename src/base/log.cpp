#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/fileutil.h"

namespace base {
namespace {

class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);  // a line that needs several writes stays whole
    if (auto w = WriteAll(fd_, line); !w) return Fail(Wrap("write", w.error()));
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

// The sink is read on every line and replaced only at set-up (and by tests), so readers take
// a plain atomic pointer; every sink ever installed is kept alive for the life of the process.
std::mutex g_mu;
std::vector<std::shared_ptr<LogSink>> g_sinks;  // guarded by g_mu; owns what g_sink points to
std::atomic<LogSink*> g_sink{nullptr};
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
  if (sink) g_sinks.push_back(sink);
  g_sink.store(sink.get());
}
std::shared_ptr<LogSink> Sink() {
  std::lock_guard lk(g_mu);
  LogSink* current = g_sink.load();
  for (const auto& s : g_sinks) {
    if (s.get() == current) return s;
  }
  return StderrSink();
}
void SetLongPrefix(bool on) { g_long = on; }
bool LongPrefix() { return g_long; }
void SetDebug(bool on) { g_debug = on; }
bool Debug() { return g_debug; }

namespace {

// `file_base`: the source file's name without its folders.
void AppendPrefix(fmt::memory_buffer& out, std::chrono::system_clock::time_point t, bool long_prefix,
                  std::string_view file_base, unsigned line) {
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
  out.append(t_cache.text, t_cache.text + 19);
  if (!long_prefix) {
    out.push_back(' ');
    return;
  }
  // ".000042 file.cpp:12: " written by hand: this runs for every line.
  auto micros = static_cast<unsigned>(duration_cast<microseconds>(since - floor<seconds>(since)).count());
  char digits[8] = {'.', '0', '0', '0', '0', '0', '0', ' '};
  for (int i = 6; i >= 1; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(digits, digits + 8);
  out.append(file_base.data(), file_base.data() + file_base.size());
  out.push_back(':');
  fmt::format_int n(line);
  out.append(n.data(), n.data() + n.size());
  out.push_back(':');
  out.push_back(' ');
}

void Emit(fmt::memory_buffer& line) {
  if (line.size() == 0 || line[line.size() - 1] != '\n') line.push_back('\n');
  LogSink* sink = g_sink.load();
  if (sink == nullptr) sink = StderrSink().get();
  // A sink that fails drops the line; the next line tries again.
  (void)sink->Write(std::string_view(line.data(), line.size()));
}

}  // namespace

std::string Prefix(std::chrono::system_clock::time_point t, bool long_prefix, std::string_view file, unsigned line) {
  fmt::memory_buffer out;
  AppendPrefix(out, t, long_prefix, BaseName(file), line);
  return fmt::to_string(out);
}

void Output(const std::source_location& loc, std::string_view message) {
  fmt::memory_buffer line;
  AppendPrefix(line, RealClock().Now(), g_long, BaseName(loc.file_name()), loc.line());
  line.append(message.data(), message.data() + message.size());
  Emit(line);
}

void VOutput(const std::source_location& loc, fmt::string_view format, fmt::format_args args) {
  VOutputAt(BaseName(loc.file_name()), loc.line(), format, args);
}

void VOutputAt(std::string_view file_base, unsigned line_no, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  AppendPrefix(line, RealClock().Now(), g_long, file_base, line_no);
  // Straight into the buffer: a back_inserter would go through fmt's slower iterator path.
  fmt::vformat_to(fmt::appender(line), format, args);
  Emit(line);
}

}  // namespace log
}  // namespace base
