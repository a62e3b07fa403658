// The service manager's logger (the console when interactive, else the system log) and the
// task that logs the logger's own write failures; plus the last words of a fatal error on
// standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "servicehost/logger.h"
#include "servicehost/service.h"

namespace control {

// Asks the service for its logger with an error queue of five and keeps it for the life of the
// process, with a task that logs each queued error on a line of its own. When the service
// has no logger, logs "failed to initialize service logger" and goes on without one.
void InitServiceLogger(servicehost::Service& service);

// The service manager's logger, or nullptr when there is none.
std::shared_ptr<servicehost::Logger> ServiceLogger();

// Sends an error line to the service manager's logger when there is one.
void ServiceLoggerError(std::string_view msg);

// The text of the exception in flight ("" when none). Call it inside a catch block.
std::string CurrentErrorText();

// Writes "panic: <error>" and the call stack to standard error. Call it inside a catch block.
void PrintPanicToStderr();

}  // namespace control
