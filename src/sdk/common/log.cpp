#include "sdk/common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/goformat.h"

namespace common {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Owns the file descriptor in its configuration. Writers hold a shared_ptr, so a logger that has
// been replaced keeps its file open until the last write in progress lets go.
struct Logger {
  DiagnosticConfig config;
  std::function<void(std::string_view)> sink;
  ~Logger() {
    if (config.output.file_fd >= 0) ::close(config.output.file_fd);
  }
};

std::atomic<int> g_level{noLogging};
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;  // guarded by g_mu
std::once_flag g_init;
// Set once a logger is in place: until then the first question about the level sets the
// logger up from the environment, so no line written before an explicit set-up is lost.
std::atomic<bool> g_ready{false};

std::shared_ptr<Logger> Current() {
  std::lock_guard lk(g_mu);
  return g_logger;
}

const char* Prefix(LoggingLevel level) {
  switch (level) {
    case verboseLogging: return "VERBOSE ";
    case debugLogging: return "DEBUG ";
    default: return "INFO ";
  }
}

// Opens the log file for appending: created 0600, no link followed, regular files only (a
// FIFO would block the writer, a device is not a log).
base::Result<int> OpenLogFile(const std::string& name) {
  // O_NONBLOCK matters for the open itself: opening a FIFO for writing would otherwise wait for a
  // reader before fstat could reject it.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("open", name, errno));
  struct stat st {};
  // The test runs on the open descriptor, not on the name, so the file checked is the file written
  // to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(fmt::format("open {}: not a regular file", name));
  }
  // Non-blocking mode was wanted just for the open; later writes use the ordinary blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<DiagnosticConfig> DiagnosticConfigFromEnvironment(const EnvLookup& env, int64_t unix_seconds) {
  DiagnosticConfig config;
  auto debug = env("VELKIT_DEBUG");
  if (!debug) return config;
  // The output mode counts only once VELKIT_DEBUG is set. A mode other than the four spellings
  // below leaves the default, standard error without a file.
  if (auto mode = env("VELKIT_LOG_OUTPUT_MODE")) {
    std::string name = env("VELKIT_LOG_FILE").value_or("");
    // With unix_seconds 1700000000 the name is "logging_1700000000.log", relative to the working
    // directory.
    if (name.empty()) name = fmt::format("logging_{}{}", unix_seconds, ".log");
    const std::string m = Lower(*mode);
    if (m == "file" || m == "f" || m == "combine" || m == "c") {
      auto fd = OpenLogFile(name);
      if (!fd) return base::Fail(fd.error());
      config.output.file_fd = *fd;
      config.output.file_name = name;
      config.output.to_stderr = (m == "combine" || m == "c");
    }
  }
  const std::string v = Lower(*debug);
  if (v == "null") {
    config.level = noLogging;
  } else if (v == "i" || v == "info") {
    config.level = infoLogging;
  } else if (v == "d" || v == "debug") {
    config.level = debugLogging;
  } else if (v == "v" || v == "verbose" || v == "1") {
    config.level = verboseLogging;
  } else {
    // An unrecognised value, the empty string included, still switches logging on at info level.
    config.level = infoLogging;
  }
  config.announce = true;
  return config;
}

void SetDiagnosticLogger(DiagnosticConfig config, std::function<void(std::string_view)> sink) {
  auto logger = std::make_shared<Logger>();
  logger->config = std::move(config);
  logger->sink = std::move(sink);
  const bool announce = logger->config.announce;
  const int level = logger->config.level;
  {
    std::lock_guard lk(g_mu);
    g_logger = logger;
    g_level.store(level);
  }
  g_ready.store(true, std::memory_order_release);
  if (announce) {
    detail::Write(infoLogging, base::log::SourceBaseName(__FILE__), __LINE__,
                  fmt::format("logger level set to:  {}", level));
  }
}

void InitDiagnosticLogger() {
  std::call_once(g_init, [] {
    if (Current()) return;  // a test or the entry installed one already
    const auto now = base::RealClock().Now();
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto config = DiagnosticConfigFromEnvironment(ProcessEnvironment(), secs);
    if (!config) {
      std::string line = config.error().message() + "\n";
      (void)base::WriteAll(2, line);
      std::exit(1);
    }
    SetDiagnosticLogger(std::move(*config));
  });
  g_ready.store(true, std::memory_order_release);
}

LoggingLevel CurrentLoggingLevel() {
  if (!g_ready.load(std::memory_order_acquire)) InitDiagnosticLogger();
  return static_cast<LoggingLevel>(g_level.load(std::memory_order_relaxed));
}
bool LevelAtLeast(LoggingLevel level) {
  if (!g_ready.load(std::memory_order_acquire)) InitDiagnosticLogger();
  return g_level.load(std::memory_order_relaxed) >= level;
}

namespace detail {

void Write(LoggingLevel level, std::string_view file, unsigned line_no, std::string_view message) {
  auto logger = Current();
  if (!logger) return;
  const auto now = base::RealClock().Now();
  std::string line = Prefix(level);
  line += base::log::Prefix(now, true, file, line_no);
  line += message;
  // Debugln and some Debugf callers end their text with a newline already, so one is added only
  // where it is missing.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (logger->sink) {
    logger->sink(line);
    return;
  }
  if (logger->config.output.to_stderr) (void)base::WriteAll(2, line);
  if (logger->config.output.file_fd >= 0) (void)base::WriteAll(logger->config.output.file_fd, line);
}

void VWrite(LoggingLevel level, std::string_view file, unsigned line, fmt::string_view format, fmt::format_args args) {
  Write(level, file, line, fmt::vformat(format, args));
}

}  // namespace detail
}  // namespace common
