// A log file that rotates by size: when a write would take it past the maximum size, the
// file is moved to a UTC-stamped name ("agent-2024-05-01T10-20-30.123.log") and a new one is
// started; old files are gzip-compressed and pruned by count and age in the background.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace logger {

struct RotatingOptions {
  std::string filename;                                          // the live file
  int64_t max_size = int64_t{5} * 1048576;                       // bytes
  int max_backups = 3;                                           // rotated files kept
  std::chrono::hours max_age = std::chrono::hours(24 * 31);      // rotated files older are removed
  bool compress = true;                                          // gzip rotated files
  base::Clock* clock = nullptr;                                  // rotation times; RealClock when null
};

class RotatingWriter final : public base::LogSink {
 public:
  explicit RotatingWriter(RotatingOptions options);
  // Stops the background task after it finishes its current round.
  ~RotatingWriter() override;

  // Writes `line` whole or not at all (what a failed write left of it is cut off again), opening
  // the file on first use and rotating first when the line would not fit. The file is only
  // ever a regular file opened without following links; a link, FIFO or device in its place
  // is an open error, and the next write tries again. Errors (the line is not written):
  // "write length N exceeds maximum file size M", "can't make directories for new logfile:
  // ...", "can't rename log file: ...", "can't open new logfile: ...", or the failed write
  // itself. Thread-safe.
  base::Status Write(std::string_view line) override;
  // Closes the file; the next write opens it again.
  void Close();
  // Closes the file, moves it to its rotated name and starts a new one.
  base::Status Rotate();

  // Blocks until the background compression and clean-up requested so far have finished.
  void WaitForBackground();

  const std::string& filename() const { return opts_.filename; }

 private:
  base::Status OpenExistingOrNew(size_t write_len);  // requires mu_
  // Moves the existing regular file aside and starts a new one. `opened`: the file the log
  // had open, the only one it may move; null when it had none.
  base::Status OpenNew(const struct stat* opened = nullptr);  // requires mu_
  base::Status RotateLocked();                       // requires mu_
  // Removes the `written` bytes a failed write left at the end of the file.
  void CutBack(size_t written);                      // requires mu_
  base::Error OpenError(int err) const;
  base::Error NotRegularError() const;
  void RequestMill();
  void MillLoop(std::stop_token stop);
  void MillOnce();

  RotatingOptions opts_;
  base::Clock* clock_;

  std::mutex mu_;
  int fd_ = -1;        // guarded by mu_
  int64_t size_ = 0;   // guarded by mu_

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  uint64_t mill_requested_ = 0;  // guarded by mill_mu_
  uint64_t mill_done_ = 0;       // guarded by mill_mu_
  std::jthread mill_;            // started at the first rotation
};

// "agent.log" at 2024-05-01T10:20:30.123Z -> "agent-2024-05-01T10-20-30.123.log" (same folder).
std::string RotatedName(std::string_view filename, base::Clock::WallTime t);

}  // namespace logger
