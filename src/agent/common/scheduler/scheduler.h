// The agent's job scheduler: jobs run at a constant delay that falls on whole seconds, each
// run in a task of its own, a scheduled run is dropped while the previous one of the same job
// is still going, and a run that throws is logged and ends without harming the process.
//
//   auto s = scheduler::NewScheduler();
//   scheduler::RunOnceAndSchedule(*s, scheduler::Every(std::chrono::seconds(600)), job);
//   s->Start();
//   ...
//   s->Stop();  // returns at once; runs in progress finish on their own
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"

namespace scheduler {

using WallTime = base::Clock::WallTime;
using Duration = base::Clock::Duration;

// Anything with one operation. Run may throw; the scheduler catches it.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

// Adapts a function to a Job.
class FuncJob final : public Job {
 public:
  explicit FuncJob(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

// A constant delay of whole seconds, at least one.
class ConstantDelaySchedule {
 public:
  explicit ConstantDelaySchedule(std::chrono::seconds delay) : delay_(delay) {}
  std::chrono::seconds Delay() const { return delay_; }
  // The activation after `t`: t plus the delay, with t's fraction of a second dropped.
  WallTime Next(WallTime t) const;

 private:
  std::chrono::seconds delay_;
};

// A schedule for `d`, rounded down to whole seconds and raised to one second when below.
ConstantDelaySchedule Every(Duration d);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// What the scheduler reports about itself. Info entries are routine (a wake-up, a dropped
// run); Error entries are failures. Any thread may call either.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg, const KeyValues& kvs) = 0;
  virtual void Error(const base::Error& err, std::string_view msg, const KeyValues& kvs,
                     std::source_location loc = std::source_location::current()) = 0;
};

// The text of an entry: the message, then ", key=value" for each pair.
std::string FormatEntry(std::string_view msg, const KeyValues& kvs);

// Writes error entries as whole lines with the long prefix (date, time with microseconds,
// source file and line) to the sink that `sink` returns at the time of the entry; info
// entries are dropped. The time in the prefix comes from `clock`.
std::shared_ptr<Logger> NewLineLogger(std::function<std::shared_ptr<base::LogSink>()> sink,
                                      base::Clock& clock = base::RealClock());

// Outer wrapper: one token per wrapped job, taken without waiting. A run that finds the token
// taken is dropped (an info entry "skip") and returns at once.
std::shared_ptr<Job> SkipIfStillRunning(std::shared_ptr<Job> job, std::shared_ptr<Logger> logger);

// Inner wrapper: an exception thrown by the job is written as the error entry "panic" with a
// "stack" pair, and the run ends normally.
std::shared_ptr<Job> Recover(std::shared_ptr<Job> job, std::shared_ptr<Logger> logger);

// The error an in-flight exception stands for: a FatalError's own error, a std::exception's
// what(), a thrown text as it is. Call only inside a catch block.
base::Error CurrentExceptionError();

// The call stack of the calling thread as text, at most `max_bytes` long.
std::string CurrentStack(size_t max_bytes);

// The largest stack text written with a "panic" entry.
inline constexpr size_t kMaxStackBytes = 64 << 10;

using EntryID = int;

// The pure part of the activation loop: the next activation of every entry, and which entries
// are due at a given time. Not thread-safe; the scheduler guards it.
class Timetable {
 public:
  // Adds an entry; its first activation is the schedule's next after `now`.
  EntryID Add(ConstantDelaySchedule schedule, WallTime now);
  // Recomputes every entry's next activation from `now` (the scheduler's start).
  void Restart(WallTime now);
  // The earliest next activation, or none without entries.
  std::optional<WallTime> Earliest() const;
  // The entries whose activation is at or before `now`, in order of their activation; each
  // of them moves on to the schedule's next activation after `now`.
  std::vector<EntryID> TakeDue(WallTime now);
  // An entry's next activation.
  WallTime NextOf(EntryID id) const;

 private:
  struct Entry {
    EntryID id;
    ConstantDelaySchedule schedule;
    WallTime next;
  };
  std::vector<Entry> entries_;
  EntryID last_id_ = 0;
};

class Scheduler {
 public:
  struct Options {
    base::Clock* clock = &base::RealClock();
    // Where error entries go (the agent passes its rotating log file), asked at each entry;
    // the standard log's sink when empty, which is standard error before log set-up.
    std::function<std::shared_ptr<base::LogSink>()> log_sink;
    // Receives the scheduler's entries; NewLineLogger over `log_sink` when empty.
    std::shared_ptr<Logger> logger;
    // Where runJob writes the stack of a failed extra run; standard error when empty.
    std::shared_ptr<base::LogSink> stack_sink;
  };

  explicit Scheduler(Options options);
  // Ends the activation loop and waits for it (not for runs in progress).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job; its scheduled runs go through SkipIfStillRunning and Recover. May be
  // called before or after Start, from any thread.
  EntryID Schedule(ConstantDelaySchedule schedule, std::shared_ptr<Job> job);

  // Begins the activation loop in a task of its own. A second call, or a call after Stop,
  // does nothing.
  void Start();
  // Ends the activation loop and returns at once: no activation starts afterwards, runs in
  // progress are neither waited for nor interrupted.
  void Stop();

  // Runs (scheduled or extra) whose task has not ended yet.
  size_t ActiveRuns() const { return active_->load(); }

  base::Clock& clock() const { return *clock_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  const std::shared_ptr<base::LogSink>& stack_sink() const { return stack_sink_; }

  // Starts `body` in a detached task counted by ActiveRuns. Returns false (after logging)
  // when no task could be started.
  bool StartTask(std::function<void()> body);

 private:
  void Loop(std::stop_token stop);

  base::Clock* clock_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<base::LogSink> stack_sink_;
  // Shared with the tasks, which may outlive the scheduler.
  std::shared_ptr<std::atomic<size_t>> active_ = std::make_shared<std::atomic<size_t>>(0);

  std::mutex mu_;
  Timetable timetable_;                                       // guarded by mu_
  std::vector<std::pair<EntryID, std::shared_ptr<Job>>> jobs_;  // guarded by mu_
  bool running_ = false;                                      // guarded by mu_
  bool stopped_ = false;                                      // guarded by mu_
  std::stop_source wake_;                                     // guarded by mu_; interrupts one sleep
  std::jthread loop_;
};

// A scheduler with the agent's settings. Not running until started.
std::shared_ptr<Scheduler> NewScheduler(Scheduler::Options options = {});

// Registers `job` at `schedule` and starts one extra run of the bare job at once, in a task
// of its own through runJob, without waiting for it. The extra run takes no skip token.
void RunOnceAndSchedule(Scheduler& s, ConstantDelaySchedule schedule, std::shared_ptr<Job> job);

// Runs the job once. An exception that ends the run is logged to the standard log as
// "error in running a job, ignoring, it will be rerun by cron <error>", the stack is written
// to `stack_sink` (standard error when null), and runJob returns normally.
void runJob(const std::shared_ptr<Job>& job, base::LogSink* stack_sink = nullptr);

}  // namespace scheduler
