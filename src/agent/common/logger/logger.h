// The agent's log set-up: until SetupLogger runs, the standard log writes short-prefixed lines
// to standard error; afterwards it writes long-prefixed lines to a size-rotating file that the
// per-plugin loggers share. SetupLogger ends with the FIPS compliance check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/common/logger/rotating_writer.h"
#include "base/clock.h"
#include "base/leveled_log.h"
#include "base/log.h"

namespace logger {

// Writes the line only when the debug setting is on.
using base::Debugf;

struct LoggerOptions {
  base::Clock* clock = nullptr;             // rotation names and plugin line times; RealClock when null
  int64_t max_size = int64_t{5} * 1048576;  // rotate before the file would pass this many bytes
  // The last step of the set-up; fipscheck::Compliant() when empty.
  std::function<void()> compliance_check;
};

// Switches the standard log to the long prefix and, when `path` is not empty, to a rotating
// file at `path` with environment references expanded, then runs the compliance check (which
// ends the process when it fails). Called once by the entry before other tasks exist.
void SetupLogger(std::string_view path);
void SetupLogger(std::string_view path, const LoggerOptions& options);

// Closes the log file if there is one; a later line opens it again.
void CloseLogger();

// A logger for one plugin's output (threshold info, the plugin line layout, written to the log
// file under the lock shared by all plugin loggers), or nullptr when no log file is set up.
std::shared_ptr<base::LeveledLogger> GetPluginLogger(std::string_view name);

// The log file's writer, or nullptr when no log file is set up.
std::shared_ptr<RotatingWriter> GetRotatingWriter();

// Back to the process-start state: standard error, short prefix, no log file. Tests only.
void ResetLoggerForTest();

}  // namespace logger
