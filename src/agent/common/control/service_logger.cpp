/*
 * Keeps one process-wide service logger behind a mutex and formats the exception in flight for
 * standard error. InitServiceLogger stores the logger and starts a thread that drains its error
 * queue into the agent log; until it has run, ServiceLogger returns null and ServiceLoggerError
 * drops its message.
 */
#include "agent/common/control/service_logger.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <thread>

#include "agent/common/control/control.h"
#include "base/log.h"

namespace control {
namespace {

std::mutex g_mu;
std::shared_ptr<servicehost::Logger> g_logger;  // guarded by g_mu

}  // namespace

void InitServiceLogger(servicehost::Service& service) {
  auto errors = std::make_shared<servicehost::ErrorQueue>(5);
  auto logger = service.Logger(errors);
  if (!logger) {
    base::Logf("failed to initialize service logger");
  } else {
    std::lock_guard lk(g_mu);
    g_logger = *logger;
  }
  // Lives as long as the process: the logger may report a failed write at any time.
  std::thread([errors] {
    for (;;) {
      std::optional<base::Error> e = errors->Pop();
      if (e && !e->message().empty()) base::Logf("{}", e->message());
    }
  }).detach();
}

std::shared_ptr<servicehost::Logger> ServiceLogger() {
  std::lock_guard lk(g_mu);
  // Returns a copy, so the caller uses the logger after the lock is released and keeps it alive
  // meanwhile.
  return g_logger;
}

void ServiceLoggerError(std::string_view msg) {
  if (auto l = ServiceLogger()) (void)l->Error(msg);
}

std::string CurrentErrorText() {
  std::exception_ptr e = std::current_exception();
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const base::FatalError& f) {
    return f.error().message();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void PrintPanicToStderr() {
  const std::string text = "panic: " + CurrentErrorText() + "\n\n" + CallStack() + "\n";
  (void)base::StderrSink()->Write(text);
}

}  // namespace control
