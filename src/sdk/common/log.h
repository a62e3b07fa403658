// The control-plane layer's own diagnostic logger, off unless VELKIT_DEBUG switches it on.
// Separate from the agent's standard log and its -debug switch.
//
//   common::Debugf("add request id for header: {}, with value: {}", name, id);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/result.h"

namespace common {

enum LoggingLevel : int { noLogging = 0, infoLogging = 1, debugLogging = 2, verboseLogging = 3 };

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup ProcessEnvironment();

// Where the logger's lines go: standard error, a file, or both.
struct DiagnosticOutput {
  bool to_stderr = true;
  int file_fd = -1;  // owned; -1 when none
  std::string file_name;
};

// The logger's configuration from the environment (VELKIT_DEBUG, VELKIT_LOG_OUTPUT_MODE,
// VELKIT_LOG_FILE). `unix_seconds` names the default log file. The file is created 0600 and
// never opened through a link or as anything but a regular file; failing that is an error
// (the process-wide set-up then exits with status 1).
struct DiagnosticConfig {
  LoggingLevel level = noLogging;
  DiagnosticOutput output;
  bool announce = false;  // write "logger level set to: " once
};
base::Result<DiagnosticConfig> DiagnosticConfigFromEnvironment(const EnvLookup& env, int64_t unix_seconds);

// Installs a logger (tests; the process set-up). `sink`, when given, receives every line
// instead of standard error and the file.
void SetDiagnosticLogger(DiagnosticConfig config, std::function<void(std::string_view)> sink = nullptr);
// Sets the logger up from the process environment once; later calls do nothing. Exits with
// status 1 when the log file cannot be opened.
void InitDiagnosticLogger();
LoggingLevel CurrentLoggingLevel();
bool LevelAtLeast(LoggingLevel level);

namespace detail {
void Write(LoggingLevel level, std::string_view file, unsigned line, std::string_view message);
void VWrite(LoggingLevel level, std::string_view file, unsigned line, fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <typename... Args>
void Logf(base::log::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!LevelAtLeast(infoLogging)) return;
  detail::VWrite(infoLogging, f.file, f.line, f.fmt, fmt::make_format_args(args...));
}
template <typename... Args>
void Debugf(base::log::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!LevelAtLeast(debugLogging)) return;
  detail::VWrite(debugLogging, f.file, f.line, f.fmt, fmt::make_format_args(args...));
}

// Values printed back to back, a blank only between two neighbours that are both not text.
template <typename... Args>
void Debugln(const Args&... args) {
  if (!LevelAtLeast(debugLogging)) return;
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto add = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    constexpr bool text = std::is_convertible_v<T, std::string_view>;
    if (!first && !text && !prev_text) out += ' ';
    out += fmt::format("{}", v);
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  out += '\n';
  detail::Write(debugLogging, base::log::SourceBaseName(__FILE__), __LINE__, out);
}

inline void IfInfo(const std::function<void()>& action) {
  if (LevelAtLeast(infoLogging)) action();
}
inline void IfDebug(const std::function<void()>& action) {
  if (LevelAtLeast(debugLogging)) action();
}

}  // namespace common
