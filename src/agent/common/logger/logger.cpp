/*
 * Directs the agent log to a rotating file and hands out plugin loggers that write to the same
 * file. SetupLogger stores the writer in the shared state, makes it the log sink and then runs the
 * compliance check. GetPluginLogger returns null until a writer has been stored.
 */
#include "agent/common/logger/logger.h"

#include <mutex>
#include <string>

#include "agent/common/fipscheck/fipscheck.h"
#include "base/goformat.h"
#include "base/text_logger.h"

namespace logger {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<RotatingWriter> writer;       // guarded by mu
  std::shared_ptr<std::mutex> plugin_lock;      // guarded by mu; held around each plugin line
  base::Clock* clock = &base::RealClock();      // guarded by mu
};

State& state() {
  static State* s = new State();  // lives until exit: lines may be written during shutdown
  return *s;
}

}  // namespace

void SetupLogger(std::string_view path) { SetupLogger(path, LoggerOptions{}); }

void SetupLogger(std::string_view path, const LoggerOptions& options) {
  base::log::SetLongPrefix(true);
  // With an empty path only the long prefix is set: the sink and stored writer stay as they were,
  // and the function returns before the compliance step.
  if (path.empty()) return;
  const std::string expanded = base::ExpandEnv(path);
  base::Logf("logFilepath: {}, expanded: {}", path, expanded);

  auto writer = std::make_shared<RotatingWriter>(RotatingOptions{
      .filename = expanded,
      .max_size = options.max_size,
      .clock = options.clock,
  });
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.plugin_lock = std::make_shared<std::mutex>();
    s.writer = writer;
    s.clock = options.clock != nullptr ? options.clock : &base::RealClock();
  }
  base::log::SetSink(writer);
  // The same line was logged before the switch, so it appears in both the previous sink and the
  // new file.
  base::Logf("logFilepath: {}, expanded: {}", path, expanded);

  // Comes after the sink is set, so the check's lines, including the reason for a failure, go to
  // the new file.
  if (options.compliance_check) {
    options.compliance_check();
  } else {
    fipscheck::Compliant();
  }
}

void CloseLogger() {
  // The lock is held only while the pointer is copied, not during Close.
  if (auto w = GetRotatingWriter()) w->Close();
}

std::shared_ptr<base::LeveledLogger> GetPluginLogger(std::string_view name) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.writer) return nullptr;
  // Loggers made after the same setup share one line lock, so lines from different plugins do not
  // mix in the file.
  return std::make_shared<base::TextLogger>(std::string(name), base::LogLevel::kInfo, s.writer, s.plugin_lock,
                                            *s.clock);
}

std::shared_ptr<RotatingWriter> GetRotatingWriter() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.writer;
}

void ResetLoggerForTest() {
  // The sink is detached before the state lets go of the writer.
  base::log::SetSink(nullptr);
  base::log::SetLongPrefix(false);
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.writer.reset();
  s.plugin_lock.reset();
  s.clock = &base::RealClock();
}

}  // namespace logger
