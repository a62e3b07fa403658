/*
 * Runs jobs at fixed delays, each activation on its own detached thread. Schedule wraps a job and
 * enters it in the timetable; one loop thread sleeps until the earliest activation, takes the due
 * entries and hands their jobs to StartTask. The timetable, the job list, the running flags and
 * the current wake source are shared under mu_, which the loop gives up only while it sleeps.
 * Exceptions from a job end in a log entry, so later activations still happen. Stop is final: a
 * later Start does nothing.
 */
#include "agent/common/scheduler/scheduler.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace scheduler {
namespace {

class LineLogger final : public Logger {
 public:
  // `sink` is asked for again at each entry, so a log destination changed later takes effect at
  // once. The clock is held by reference and must outlive the logger.
  LineLogger(std::function<std::shared_ptr<base::LogSink>()> sink, base::Clock& clock)
      : sink_(std::move(sink)), clock_(clock) {}

  // Routine entries would flood the log file at every activation; only failures are kept.
  void Info(std::string_view, const KeyValues&) override {}

  void Error(const base::Error& err, std::string_view msg, const KeyValues& kvs, std::source_location loc) override {
    KeyValues all;
    all.reserve(kvs.size() + 1);
    all.emplace_back("error", err.message());
    all.insert(all.end(), kvs.begin(), kvs.end());
    std::string line = base::log::Prefix(clock_.Now(), true, loc.file_name(), loc.line());
    line += FormatEntry(msg, all);
    // back() is valid even for an empty message, since the "error" pair is always part of the
    // line.
    if (line.back() != '\n') line.push_back('\n');
    std::shared_ptr<base::LogSink> sink = sink_ ? sink_() : nullptr;
    if (!sink) sink = base::StderrSink();
    (void)sink->Write(line);  // a failed write drops the entry; nothing better to do with it
  }

 private:
  std::function<std::shared_ptr<base::LogSink>()> sink_;
  base::Clock& clock_;
};

// Drops an activation that arrives while the previous run is still going; it is not queued for
// later.
class SkipJob final : public Job {
 public:
  SkipJob(std::shared_ptr<Job> inner, std::shared_ptr<Logger> logger)
      : inner_(std::move(inner)), logger_(std::move(logger)) {}

  void Run() override {
    bool expected = false;
    // The test and the claim are one atomic step, so of two threads arriving together exactly one
    // runs the job.
    if (!busy_.compare_exchange_strong(expected, true)) {
      logger_->Info("skip", {});
      return;
    }
    // The token goes back even when the inner job throws (it should not: Recover is inside).
    struct Release {
      std::atomic<bool>& b;
      ~Release() { b.store(false); }
    } release{busy_};
    inner_->Run();
  }

 private:
  std::shared_ptr<Job> inner_;
  std::shared_ptr<Logger> logger_;
  std::atomic<bool> busy_{false};
};

class RecoverJob final : public Job {
 public:
  RecoverJob(std::shared_ptr<Job> inner, std::shared_ptr<Logger> logger)
      : inner_(std::move(inner)), logger_(std::move(logger)) {}

  void Run() override {
    try {
      inner_->Run();
    } catch (...) {
      const base::Error err = CurrentExceptionError();
      logger_->Error(err, "panic", {{"stack", "...\n" + CurrentStack(kMaxStackBytes)}});
    }
  }

 private:
  std::shared_ptr<Job> inner_;
  std::shared_ptr<Logger> logger_;
};

// Replaces the mangled name in a frame by its readable form: "agent(_ZN3foo3barEv+0x1f) [0x4011]"
// becomes "agent(foo::bar()+0x1f) [0x4011]". A frame with no name, as in "agent(+0x1f)", or one
// that does not demangle is returned unchanged.
std::string Demangled(const char* frame) {
  // glibc frames look like "binary(mangled+0x1f) [0xaddr]".
  std::string_view f(frame);
  const auto open = f.find('(');
  const auto plus = f.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(f);
  const std::string mangled(f.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return std::string(f);
  std::string out = std::string(f.substr(0, open + 1)) + name + std::string(f.substr(plus));
  // __cxa_demangle allocates its result with malloc, so it has to go back through free.
  std::free(name);
  return out;
}

}  // namespace

// Drops the fraction of a second before adding the delay, which keeps activations on whole
// seconds: 10.7 s with a delay of 5 s gives 15 s, not 15.7 s.
WallTime ConstantDelaySchedule::Next(WallTime t) const {
  // A delay past the clock's range is an activation that never comes (WallTime::max()),
  // not one wrapped round into the past that would be due at every wake-up.
  const WallTime whole = std::chrono::time_point_cast<WallTime::duration>(std::chrono::floor<std::chrono::seconds>(t));
  return base::SaturatingAdd(whole, delay_);
}

// Cuts the delay to whole seconds, at least one: 2.9 s becomes 2 s, and zero or a negative value
// becomes 1 s. With no delay Next would not lie after the given time, and the entry would be due
// at every wake-up.
ConstantDelaySchedule Every(Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (whole < std::chrono::seconds(1)) whole = std::chrono::seconds(1);
  return ConstantDelaySchedule(whole);
}

std::string FormatEntry(std::string_view msg, const KeyValues& kvs) {
  std::string out(msg);
  for (const auto& [k, v] : kvs) {
    out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::shared_ptr<Logger> NewLineLogger(std::function<std::shared_ptr<base::LogSink>()> sink, base::Clock& clock) {
  return std::make_shared<LineLogger>(std::move(sink), clock);
}

std::shared_ptr<Job> SkipIfStillRunning(std::shared_ptr<Job> job, std::shared_ptr<Logger> logger) {
  return std::make_shared<SkipJob>(std::move(job), std::move(logger));
}

std::shared_ptr<Job> Recover(std::shared_ptr<Job> job, std::shared_ptr<Logger> logger) {
  return std::make_shared<RecoverJob>(std::move(job), std::move(logger));
}

// Call only from inside a catch block: the bare rethrow needs an exception in flight, and without
// one the process terminates.
base::Error CurrentExceptionError() {
  try {
    throw;
  } catch (const base::FatalError& e) {
    return e.error();
  } catch (const std::exception& e) {
    return base::Error(e.what());
  } catch (const std::string& s) {
    return base::Error(s);
  } catch (const char* s) {
    return base::Error(s == nullptr ? "<nil>" : s);
  } catch (...) {
    return base::Error("unknown exception");
  }
}

std::string CurrentStack(size_t max_bytes) {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n && out.size() < max_bytes; ++i) {
    out += symbols != nullptr ? Demangled(symbols[i]) : fmt::format("{}", frames[i]);
    out += '\n';
  }
  // backtrace_symbols returns one block that holds the strings too, so a single free releases
  // everything.
  std::free(symbols);
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

// ---- Timetable ----

EntryID Timetable::Add(ConstantDelaySchedule schedule, WallTime now) {
  entries_.push_back(Entry{++last_id_, schedule, schedule.Next(now)});
  return last_id_;
}

// Counts each delay afresh from `now`, so time spent between adding an entry and starting does not
// make it due at once.
void Timetable::Restart(WallTime now) {
  for (auto& e : entries_) e.next = e.schedule.Next(now);
}

std::optional<WallTime> Timetable::Earliest() const {
  std::optional<WallTime> best;
  for (const auto& e : entries_) {
    if (!best || e.next < *best) best = e.next;
  }
  return best;
}

// Returns each due entry once, however many activations were missed. With a delay of 10 s, a next
// time of 100 s and `now` at 135 s, the id appears once and the next time becomes 145 s.
std::vector<EntryID> Timetable::TakeDue(WallTime now) {
  std::vector<Entry*> due;
  for (auto& e : entries_) {
    if (e.next <= now) due.push_back(&e);
  }
  // Sorting has to come before the loop below overwrites `next`. Entries due at the same time keep
  // the order in which they were added.
  std::stable_sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) { return a->next < b->next; });
  std::vector<EntryID> ids;
  ids.reserve(due.size());
  for (Entry* e : due) {
    ids.push_back(e->id);
    e->next = e->schedule.Next(now);
  }
  return ids;
}

// An unknown id gives the clock's epoch.
WallTime Timetable::NextOf(EntryID id) const {
  for (const auto& e : entries_) {
    if (e.id == id) return e.next;
  }
  return WallTime{};
}

// ---- Scheduler ----

Scheduler::Scheduler(Options options)
    : clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      logger_(options.logger ? std::move(options.logger)
                             : NewLineLogger(options.log_sink ? std::move(options.log_sink)
                                                              : [] { return base::log::Sink(); },
                                             *clock_)),
      stack_sink_(options.stack_sink ? std::move(options.stack_sink) : base::StderrSink()) {}

Scheduler::~Scheduler() {
  Stop();
  // loop_ (a jthread) joins here; the loop only ever sleeps briefly past a stop request.
}

EntryID Scheduler::Schedule(ConstantDelaySchedule schedule, std::shared_ptr<Job> job) {
  // Recover sits inside the skip guard, so a failure is logged while the job still counts as
  // running. Each call makes its own guard, so one job scheduled twice is guarded separately per
  // entry.
  auto wrapped = SkipIfStillRunning(Recover(std::move(job), logger_), logger_);
  std::lock_guard lk(mu_);
  const EntryID id = timetable_.Add(schedule, clock_->Now());
  jobs_.emplace_back(id, std::move(wrapped));
  if (running_) wake_.request_stop();  // the loop recomputes its next wake-up
  return id;
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (running_ || stopped_) return;
  running_ = true;
  timetable_.Restart(clock_->Now());
  loop_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

// Only asks the loop to end and does not wait for it or for runs in progress. Waking the loop
// matters, as it may be asleep with no deadline.
void Scheduler::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  running_ = false;
  loop_.request_stop();
  wake_.request_stop();
}

// `body` must not throw, because an exception that leaves a thread ends the process. The count
// goes up before the thread exists, so a run is counted from the moment it is requested, and it is
// taken back if the thread can't be created.
bool Scheduler::StartTask(std::function<void()> body) {
  active_->fetch_add(1);
  try {
    // Runs are not waited for, by design: stop must return at once and a run may outlive the
    // scheduler. The task keeps the counter alive on its own.
    std::thread([active = active_, body = std::move(body)] {
      body();
      active->fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    active_->fetch_sub(1);
    logger_->Error(base::Errorf("{}", e.what()), "failed to start a run", {});
    return false;
  }
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    const WallTime now = clock_->Now();
    const std::optional<WallTime> earliest = timetable_.Earliest();
    // A stop request can't be withdrawn, so each sleep needs a new source. It is replaced under
    // the same lock hold that read the earliest time: a change made after that reading finds this
    // source and cuts the sleep short, even if the sleep has not begun.
    wake_ = std::stop_source();
    std::stop_source wake = wake_;
    lk.unlock();
    {
      // One token that fires on stop or on a change of the timetable.
      std::stop_callback on_stop(stop, [wake]() mutable { wake.request_stop(); });
      // Without entries there is nothing to wake for but a change; an activation at the end
      // of the clock's range is the same.
      auto deadline = base::Clock::MonoTime::max();
      if (earliest && *earliest != WallTime::max()) {
        // Turns the wall-clock activation into a distance from now and adds that to the monotonic
        // clock: an activation at 12:00:05 seen at 12:00:02 sleeps 3 s. A difference too large for
        // the type is pinned to the end of the range it ran past.
        Duration::rep ahead;
        if (__builtin_sub_overflow(earliest->time_since_epoch().count(), now.time_since_epoch().count(), &ahead)) {
          ahead = *earliest > now ? Duration::max().count() : Duration::min().count();
        }
        deadline = base::SaturatingAdd(clock_->Monotonic(), Duration(ahead));
      }
      clock_->SleepUntil(deadline, wake.get_token());
    }
    lk.lock();
    if (stop.stop_requested() || stopped_) break;
    // The time is read again because the sleep may have been cut short by a new entry. Then
    // TakeDue may return nothing, and the next round computes a new deadline.
    const WallTime woke = clock_->Now();
    logger_->Info("wake", {{"now", fmt::format("{}", woke.time_since_epoch().count())}});
    for (EntryID id : timetable_.TakeDue(woke)) {
      for (const auto& [jid, job] : jobs_) {
        if (jid != id) continue;
        logger_->Info("run", {{"entry", std::to_string(id)}});
        // The lambda holds its own reference to the job, so the run can go on after the scheduler
        // is gone.
        StartTask([job] { job->Run(); });
      }
    }
  }
}

std::shared_ptr<Scheduler> NewScheduler(Scheduler::Options options) {
  return std::make_shared<Scheduler>(std::move(options));
}

// The first run starts at once instead of after one delay. It takes the bare job, so runJob, not
// the Recover wrapper, catches what it throws. The captured sink stays alive until that run ends.
void RunOnceAndSchedule(Scheduler& s, ConstantDelaySchedule schedule, std::shared_ptr<Job> job) {
  s.Schedule(schedule, job);
  s.StartTask([job, sink = s.stack_sink()] { runJob(job, sink.get()); });
}

void runJob(const std::shared_ptr<Job>& job, base::LogSink* stack_sink) {
  try {
    job->Run();
  } catch (...) {
    const base::Error err = CurrentExceptionError();
    base::Logf("error in running a job, ignoring, it will be rerun by cron {}", err.message());
    const std::string stack = CurrentStack(kMaxStackBytes);
    (void)(stack_sink != nullptr ? stack_sink : base::StderrSink().get())->Write(stack);
  }
}

}  // namespace scheduler
