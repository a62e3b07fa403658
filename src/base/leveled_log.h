// A levelled key/value logger: what the plugin host client writes a plugin's entries to.
// The agent hands each plugin a logger that writes the plugin line layout to the log file;
// without one the plugin host uses a default writing to standard error.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class LogLevel { kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;

  virtual std::string Name() const = 0;
  // A logger with the same destination and threshold named Name() + "." + sub, or sub alone
  // when this logger has no name.
  virtual std::shared_ptr<LeveledLogger> Named(std::string_view sub) const = 0;
  // Whether an entry of this level would be written.
  virtual bool Enabled(LogLevel level) const = 0;
  // Writes one entry. `kvs` alternates keys and values; an odd count means the last key has
  // no value. Safe to call from any thread.
  virtual void Log(LogLevel level, std::string_view message, const std::vector<std::string>& kvs = {},
                   const std::source_location& loc = std::source_location::current()) = 0;
};

}  // namespace base
