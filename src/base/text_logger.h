// The text form of the levelled logger: one line per entry,
//
//   2024/05/01 10:20:30.123456 [INFO ] pluginhost/client.cpp:42: myplugin: started pid=7 path="/a b"
//
// written whole to a LogSink under a write lock that all loggers of one destination share, so
// lines of different loggers never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/leveled_log.h"
#include "base/log.h"

namespace base {

class TextLogger final : public LeveledLogger {
 public:
  // `sink` receives each line; `write_lock` is held around every write (pass the same lock to
  // every logger sharing a destination); `clock` stamps the lines and must outlive the logger.
  // Entries below `threshold` are dropped.
  TextLogger(std::string name, LogLevel threshold, std::shared_ptr<LogSink> sink,
             std::shared_ptr<std::mutex> write_lock, Clock& clock = RealClock());

  std::string Name() const override { return name_; }
  std::shared_ptr<LeveledLogger> Named(std::string_view sub) const override;
  bool Enabled(LogLevel level) const override;
  // A line the sink refuses is dropped.
  void Log(LogLevel level, std::string_view message, const std::vector<std::string>& kvs = {},
           const std::source_location& loc = std::source_location::current()) override;

 private:
  std::string name_;
  LogLevel threshold_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<std::mutex> write_lock_;
  Clock* clock_;
};

// One entry in the text form above, with its line break. `local_time` is already formatted;
// `file` is the full source path, of which the last two parts are printed.
std::string FormatLeveledLine(std::string_view local_time, LogLevel level, std::string_view file, unsigned line,
                              std::string_view name, std::string_view message, const std::vector<std::string>& kvs);

}  // namespace base
