// What the agent does with a plugin's standard streams: line splitting with a bounded buffer,
// and the forwarding of standard-error lines into the plugin's levelled logger.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/leveled_log.h"
#include "base/result.h"

namespace pluginhost {

// Receives raw bytes (a copy of a plugin stream). Must be safe to call from a background task.
using ByteSink = std::function<void(std::string_view)>;

inline constexpr size_t kMaxLine = 64 * 1024;

// Reads a descriptor line by line through a buffer of `max` bytes. A line longer than the
// buffer comes back in pieces with `more` set on every piece but the last. Line breaks ("\n"
// or "\r\n") are removed. Does not own the descriptor.
class LineReader {
 public:
  // kWait comes only for a descriptor in non-blocking mode: nothing more can be handed out
  // until it is readable again, or, when resume_at() is set, until that time (the read budget
  // of the second is used up).
  enum class Outcome { kLine, kEof, kError, kWait };

  // With `stop` (an eventfd or pipe end) readable, the reader hands out what it holds and then
  // ends as at end of file, even while the writer keeps its end open. With `budget`, it reads
  // at most that many bytes a second (beyond a first buffer's worth) and leaves the rest in
  // the pipe meanwhile, so a writer that floods it costs the reader little. A descriptor in
  // non-blocking mode is never waited on (`stop` is not looked at: Stop() does its work).
  explicit LineReader(int fd, size_t max = kMaxLine, int stop = -1, size_t budget = 0);

  // On kLine, `line` holds the line or piece; on kError, errno-style `error()` says why.
  Outcome Next(std::string& line, bool& more);
  int error() const { return error_; }
  // After kWait: when reading may go on without the descriptor saying so (budget pause).
  std::optional<std::chrono::steady_clock::time_point> resume_at() const { return resume_at_; }
  // What the reader holds still comes out, then it ends as at end of file.
  void Stop() { eof_ = true; }

 private:
  int fd_;
  bool nonblocking_ = false;
  std::optional<std::chrono::steady_clock::time_point> resume_at_;
  size_t max_;
  int stop_;
  size_t budget_;
  size_t window_bytes_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

// One standard-error line turned into a log entry.
struct StderrEntry {
  base::LogLevel level = base::LogLevel::kDebug;
  std::string message;
  std::vector<std::string> kvs;  // key, value, key, value...
};

// A whole line (no pieces): a structured entry when it is a JSON line of one of the five
// levels (its extra keys and a "timestamp" pair as key/values); the whole line at debug level
// for a JSON line of another level; otherwise a plain line at the level of its prefix.
StderrEntry ClassifyStderrLine(std::string_view line);

// How many standard-error lines of one plugin reach its logger: `burst` at once, then
// `per_second` lines. A line counts once for every started KiB, so long lines cost more.
struct StderrLimit {
  double burst = 200;
  double per_second = 10;
};

// Bytes a second the agent reads of each output stream of a plugin (standard output,
// standard error, the stdio stream) before it pauses reading it.
inline constexpr size_t kReadBudget = 256 * 1024;

// A token bucket over StderrLimit on `clock`. One limiter per reader; readers of the same
// plugin share one bucket through Share(), each counting its own drops.
class LogRateLimiter {
 public:
  LogRateLimiter(StderrLimit limit, base::Clock& clock);
  // A limiter that draws on the same bucket, with a drop count of its own. Thread-safe.
  LogRateLimiter Share() const;
  // Whether a line of `bytes` may go out now; when not, it is counted as dropped.
  bool Allow(size_t bytes);
  // The lines dropped since the last call.
  uint64_t TakeDropped();

 private:
  struct Bucket {
    Bucket(StderrLimit l, base::Clock& c) : limit(l), clock(c), tokens(l.burst), last(c.Monotonic()) {}
    StderrLimit limit;
    base::Clock& clock;
    std::mutex mu;
    double tokens;
    base::Clock::MonoTime last;
  };
  explicit LogRateLimiter(std::shared_ptr<Bucket> bucket) : bucket_(std::move(bucket)) {}
  std::shared_ptr<Bucket> bucket_;
  uint64_t dropped_ = 0;
};

// Forwards a plugin's standard error into `log` until end of file, a read error (logged as
// "reading plugin stderr") or `stop` (see LineReader). Every line also goes to `raw`, when
// set. The plugin's texts are escaped (base::EscapeControls), so a line can never pass for
// another; with `limiter`, lines over the rate are dropped and counted, and one warning says
// how many before the next line that goes out (or at the end).
// With `budget`, at most that many bytes a second are read (see LineReader).
void ForwardStderr(int fd, base::LeveledLogger& log, const ByteSink& raw, int stop = -1,
                   LogRateLimiter* limiter = nullptr, size_t budget = 0);

// ForwardStderr a piece at a time, for a descriptor in non-blocking mode: each Pump forwards
// what can be read now. Does not own the descriptor; `log`, `raw` and `limiter` must outlive it.
class StderrForwarder {
 public:
  StderrForwarder(int fd, base::LeveledLogger& log, const ByteSink& raw, int stop = -1,
                  LogRateLimiter* limiter = nullptr, size_t budget = 0);
  // False once the stream has ended (end of file, a read error, the stop); true while it waits
  // for the descriptor (or for reader().resume_at()).
  bool Pump();
  LineReader& reader() { return reader_; }

 private:
  LineReader reader_;
  base::LeveledLogger& log_;
  const ByteSink& raw_;
  LogRateLimiter* limiter_;
  bool continuation_ = false;  // the previous piece was the start of a line too long to parse
};

}  // namespace pluginhost
