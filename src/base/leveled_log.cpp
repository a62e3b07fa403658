/*
 * Formats levelled key/value log entries as single text lines and hands them to a sink. Log drops
 * entries below the threshold, takes the time from the logger's clock, lets FormatLeveledLine
 * build the line and writes it under a mutex. Loggers derived through Named share the sink, the
 * mutex and the clock, so their writes take turns.
 */
#include <fmt/format.h>

#include "base/goformat.h"
#include "base/text_logger.h"

namespace base {
namespace {

// Shorter names are padded to five letters so the text after the tag lines up.
std::string_view LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "[TRACE]";
    case LogLevel::kDebug:
      return "[DEBUG]";
    case LogLevel::kInfo:
      return "[INFO ]";
    case LogLevel::kWarn:
      return "[WARN ]";
    case LogLevel::kError:
      return "[ERROR]";
  }
  return "[UNKN ]";
}

// "a/b/c/d.cpp" -> "c/d.cpp": enough to find the file without the build machine's prefix.
std::string_view LastTwoParts(std::string_view path) {
  auto last = path.rfind('/');
  // A slash at position 0 must return here, since last - 1 would wrap around.
  if (last == std::string_view::npos || last == 0) return path;
  auto prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// Looks for whitespace only, so a value holding just a quote mark or backslash is written bare.
bool NeedsQuotes(std::string_view v) { return v.find_first_of(" \t\r\n") != std::string_view::npos; }

}  // namespace

std::string FormatLeveledLine(std::string_view local_time, LogLevel level, std::string_view file, unsigned line,
                              std::string_view name, std::string_view message, const std::vector<std::string>& kvs) {
  std::string out;
  out.reserve(local_time.size() + message.size() + name.size() + 64);
  fmt::format_to(std::back_inserter(out), "{} {} {}:{}: ", local_time, LevelTag(level), LastTwoParts(file), line);
  if (!name.empty()) {
    out.append(name);
    out.append(": ");
  }
  out.append(message);
  // Steps over key and value together; with an odd count the last key has no partner and gets
  // "<unknown>" instead of a read past the end.
  for (size_t i = 0; i < kvs.size(); i += 2) {
    out.push_back(' ');
    out.append(kvs[i]);
    out.push_back('=');
    if (i + 1 >= kvs.size()) {
      out.append("<unknown>");
    } else if (NeedsQuotes(kvs[i + 1])) {
      out.append(Quote(kvs[i + 1]));
    } else {
      out.append(kvs[i + 1]);
    }
  }
  out.push_back('\n');
  return out;
}

// Without a lock from the caller the logger makes its own. Loggers writing to one sink need the
// same lock to take turns. Only the clock's address is kept, so the clock must outlive the logger
// and those derived from it.
TextLogger::TextLogger(std::string name, LogLevel threshold, std::shared_ptr<LogSink> sink,
                       std::shared_ptr<std::mutex> write_lock, Clock& clock)
    : name_(std::move(name)),
      threshold_(threshold),
      sink_(std::move(sink)),
      write_lock_(write_lock ? std::move(write_lock) : std::make_shared<std::mutex>()),
      clock_(&clock) {}

std::shared_ptr<LeveledLogger> TextLogger::Named(std::string_view sub) const {
  std::string name = name_.empty() ? std::string(sub) : fmt::format("{}.{}", name_, sub);
  return std::make_shared<TextLogger>(std::move(name), threshold_, sink_, write_lock_, *clock_);
}

bool TextLogger::Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(threshold_); }

void TextLogger::Log(LogLevel level, std::string_view message, const std::vector<std::string>& kvs,
                     const std::source_location& loc) {
  if (!Enabled(level)) return;
  // The line is built before the lock is taken, which keeps the locked part short; lines from
  // different threads may therefore land slightly out of time order.
  std::string line = FormatLeveledLine(FormatTime(clock_->Now(), TimeLayout::kLogMicro), level, loc.file_name(),
                                       loc.line(), name_, message, kvs);
  std::lock_guard lk(*write_lock_);
  (void)sink_->Write(line);  // a refused line is dropped; the next one tries again
}

}  // namespace base
