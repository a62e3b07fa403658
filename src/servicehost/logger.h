// The loggers a service writes to its service manager through: the console logger when the
// process runs interactively, the system logger otherwise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace servicehost {

// Each call writes one line; a failed write is returned. Any thread may call them.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual base::Status Error(std::string_view msg) = 0;
  virtual base::Status Warning(std::string_view msg) = 0;
  virtual base::Status Info(std::string_view msg) = 0;
};

// A bounded queue of errors, shared between a logger that reports its own write failures and
// the task that logs them. Push never waits: a logger call must not hang because nobody drains
// the queue, so an error that finds the queue full is dropped (Push returns false).
class ErrorQueue {
 public:
  explicit ErrorQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool Push(base::Error e);
  // Waits for the next error; nothing when `stop` was requested first.
  std::optional<base::Error> Pop(std::stop_token stop = {});
  std::optional<base::Error> TryPop();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled on Push
  std::deque<base::Error> items_;  // guarded by mu_
};

// Lines "I: 15:04:05 msg", "W: ...", "E: ..." (local time of day) written to `sink`.
std::shared_ptr<Logger> NewConsoleLogger(std::shared_ptr<base::LogSink> sink, base::Clock& clock);

// Connects to the system log daemon's datagram socket at `socket_path` (normally "/dev/log").
// Lines go out in the local syslog form "<PRI>Jan _2 15:04:05 TAG[PID]: msg" with facility 0
// and severities 3 (error), 4 (warning) and 6 (info). A failed write is retried once on a
// fresh connection, then returned and, when `errors` is set, queued there.
base::Result<std::shared_ptr<Logger>> NewSystemLogger(const std::string& socket_path, const std::string& tag,
                                                      std::shared_ptr<ErrorQueue> errors, base::Clock& clock);

}  // namespace servicehost
