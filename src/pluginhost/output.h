// What the agent does with a plugin's standard streams: line splitting with a bounded buffer,
// and the forwarding of standard-error lines into the plugin's levelled logger.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  enum class Outcome { kLine, kEof, kError };

  explicit LineReader(int fd, size_t max = kMaxLine);

  // On kLine, `line` holds the line or piece; on kError, errno-style `error()` says why.
  Outcome Next(std::string& line, bool& more);
  int error() const { return error_; }

 private:
  int fd_;
  size_t max_;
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

// Forwards a plugin's standard error into `log` until end of file or a read error (logged as
// "reading plugin stderr"). Every line also goes to `raw`, when set.
void ForwardStderr(int fd, base::LeveledLogger& log, const ByteSink& raw);

}  // namespace pluginhost
