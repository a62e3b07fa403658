// The standard log: the process-wide line logger every module writes to. It starts on
// standard error with the short prefix ("2006/01/02 15:04:05 "); log set-up switches it to the
// long prefix with microseconds and "file.cpp:123: " and to the rotating file.
//
//   base::Logf("plugin {} started", name);
//   base::Debugf("interval {} malformed", text);   // only with the debug setting on
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/result.h"

namespace base {

// Where standard-log lines go. Write gets one whole line (with its line break); an error
// means the line was dropped.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Writes to a file descriptor with write(2); standard error by default.
std::shared_ptr<LogSink> StderrSink();

namespace log {

void SetSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> Sink();
// Long prefix: microseconds and source location.
void SetLongPrefix(bool on);
bool LongPrefix();
// The `debug` setting gating Debugf.
void SetDebug(bool on);
bool Debug();

// Writes one line: prefix, message, and a line break unless the message ends with one.
void Output(const std::source_location& loc, std::string_view message);
// The same with the message formatted straight into the line.
void VOutput(const std::source_location& loc, fmt::string_view format, fmt::format_args args);
// The same for a file name already cut to its last component.
void VOutputAt(std::string_view file_base, unsigned line, fmt::string_view format, fmt::format_args args);

// Formats the prefix for a time and location (exposed for tests).
std::string Prefix(std::chrono::system_clock::time_point t, bool long_prefix, std::string_view file, unsigned line);

// The last component of a source path, found while compiling so a line need not scan the path.
consteval std::string_view SourceBaseName(const char* path) {
  std::string_view p(path);
  const auto pos = p.find_last_of('/');
  return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), file(SourceBaseName(l.file_name())), line(l.line()) {}
  fmt::format_string<Args...> fmt;
  std::string_view file;
  unsigned line;
};

}  // namespace log

template <typename... Args>
void Logf(log::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  log::VOutputAt(f.file, f.line, f.fmt, fmt::make_format_args(args...));
}

template <typename... Args>
void Debugf(log::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!log::Debug()) return;
  log::VOutputAt(f.file, f.line, f.fmt, fmt::make_format_args(args...));
}

}  // namespace base
