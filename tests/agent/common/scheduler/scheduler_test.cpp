#include "agent/common/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"

namespace scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::StartsWith;

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A fake clock that also knows which sleepers wait for a time still ahead. A sleeper whose
// deadline has passed is about to wake and does not count.
class StepClock : public base::FakeClock {
 public:
  bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) override {
    {
      std::lock_guard lk(mu_);
      deadlines_.insert(deadline);
    }
    const bool reached = FakeClock::SleepUntil(deadline, stop);
    std::lock_guard lk(mu_);
    deadlines_.erase(deadlines_.find(deadline));
    return reached;
  }
  size_t FutureSleepers() {
    const MonoTime now = Monotonic();
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (MonoTime d : deadlines_) n += d > now ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::multiset<MonoTime> deadlines_;  // guarded by mu_
};

// Polls a condition in real time, up to a generous deadline.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = base::RealClock().Monotonic() + seconds(10);
  while (!cond()) {
    if (base::RealClock().Monotonic() > deadline) return false;
    base::RealClock().SleepFor(milliseconds(1));
  }
  return true;
}

WallTime At(int64_t unix_seconds, int64_t millis = 0) {
  return WallTime(seconds(unix_seconds)) + milliseconds(millis);
}

TEST(ScheduleTest, EveryKeepsWholeSecondsOfAtLeastOne) {
  const std::vector<std::pair<Duration, seconds>> cases = {
      {seconds(600), seconds(600)}, {milliseconds(1500), seconds(1)}, {milliseconds(300), seconds(1)},
      {seconds(0), seconds(1)},     {seconds(-5), seconds(1)},        {milliseconds(2999), seconds(2)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Every(in).Delay(), want) << in.count();
}

TEST(ScheduleTest, TimetableActivatesOnWholeSecondsFromTheWakeUp) {
  const int64_t noon = 1714564800;  // 12:00:00 UTC
  struct Case {
    std::string name;
    std::vector<int> delays;
    WallTime start, wake;
    std::vector<EntryID> wantDue;
    std::vector<WallTime> wantNext;
  };
  const std::vector<Case> cases = {
      {"not yet due", {600}, At(noon, 400), At(noon + 599, 999), {}, {At(noon + 600)}},
      {"due on the whole second", {600}, At(noon, 400), At(noon + 600), {1}, {At(noon + 1200)}},
      {"late wake-up moves the next one", {600}, At(noon, 400), At(noon + 603, 700), {1}, {At(noon + 1203)}},
      {"due entries in order of activation", {5, 2, 9}, At(noon), At(noon + 5), {2, 1}, {At(noon + 10), At(noon + 7), At(noon + 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timetable t;
    for (int d : c.delays) t.Add(ConstantDelaySchedule(seconds(d)), At(0));
    t.Restart(c.start);
    EXPECT_EQ(t.TakeDue(c.wake), c.wantDue);
    for (size_t i = 0; i < c.wantNext.size(); ++i) EXPECT_EQ(t.NextOf(static_cast<EntryID>(i + 1)), c.wantNext[i]);
  }
  EXPECT_FALSE(Timetable().Earliest().has_value());
}

TEST(LoggerTest, ErrorEntriesAreWholeLinesAndInfoEntriesAreDropped) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto sink = std::make_shared<CaptureSink>();
  base::FakeClock clock(At(1714558830, 42));
  auto logger = NewLineLogger([sink] { return sink; }, clock);
  logger->Info("skip", {});
  logger->Error(base::Error("boom"), "panic", {{"stack", "...\nframe"}, {"k", "v"}});
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], ContainsRegex("^2024/05/01 10:20:30\\.042000 scheduler_test\\.cpp:[0-9]+: "));
  EXPECT_THAT(sink->Lines()[0], EndsWith(": panic, error=boom, stack=...\nframe, k=v\n"));
}

TEST(RecoverTest, ThrownValuesBecomeThePanicEntrysError) {
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"fatal error", [] { throw base::FatalError("config vanished"); }, "config vanished"},
      {"std exception", [] { throw std::runtime_error("bad state"); }, "bad state"},
      {"thrown text", [] { throw std::string("plain text"); }, "plain text"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CaptureSink>();
    auto job = Recover(std::make_shared<FuncJob>(c.run), NewLineLogger([sink] { return sink; }));
    EXPECT_NO_THROW(job->Run());
    ASSERT_EQ(sink->Lines().size(), 1u);
    const std::string line = sink->Lines()[0];
    EXPECT_THAT(line, ContainsRegex(": panic, error=" + c.wantError + ", stack=\\.\\.\\.\n"));
  }
}

TEST(ScheduleTest, PeriodsAtTheEndOfTheDurationRangeNeverComeRound) {
  const Duration longest[] = {Duration::max(), std::chrono::hours(2562047)};
  for (Duration d : longest) {
    Timetable t;
    t.Add(Every(d), At(1714564800, 400));
    EXPECT_EQ(t.Earliest(), WallTime::max()) << d.count();
    EXPECT_TRUE(t.TakeDue(At(1714564801)).empty()) << d.count();
  }
  // Still exact where the sum fits.
  Timetable t;
  t.Add(Every(std::chrono::hours(2562047)), At(0));
  EXPECT_EQ(t.Earliest(), At(9223369200));
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std_log = std::make_shared<CaptureSink>();
    base::log::SetSink(std_log);
    s = NewScheduler({.clock = &clock, .log_sink = [this] { return file; }, .stack_sink = stacks});
  }
  void TearDown() override {
    // Let every run end before the clock and the records they use go away.
    s->Stop();
    clock.Advance(std::chrono::hours(1));
    EXPECT_TRUE(Eventually([&] { return s->ActiveRuns() == 0; }));
    s.reset();
    base::log::SetSink(nullptr);
  }

  // Waits until the loop and every run in progress are asleep on times still ahead.
  void Settle() {
    ASSERT_TRUE(Eventually([&] { return clock.FutureSleepers() == 1 + s->ActiveRuns(); }))
        << "sleepers " << clock.FutureSleepers() << " runs " << s->ActiveRuns();
  }
  void Step(Duration d) {
    clock.Advance(d);
    Settle();
  }

  // Milliseconds since the start at which each run began.
  std::vector<int64_t> Starts() {
    std::lock_guard lk(mu);
    return starts;
  }
  std::shared_ptr<Job> RecordingJob(Duration length, bool* completed = nullptr) {
    return std::make_shared<FuncJob>([this, length, completed] {
      {
        std::lock_guard lk(mu);
        starts.push_back(std::chrono::duration_cast<milliseconds>(clock.Now() - t0).count());
      }
      const bool reached = clock.SleepFor(length);
      if (completed != nullptr) *completed = reached;
    });
  }

  StepClock clock;  // starts on a whole second
  const WallTime t0 = clock.Now();
  std::shared_ptr<CaptureSink> file = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> stacks = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> std_log;
  std::shared_ptr<Scheduler> s;
  std::mutex mu;
  std::vector<int64_t> starts;  // guarded by mu
};

TEST_F(SchedulerTest, ALongJobDropsTheActivationsThatFindItRunning) {
  RunOnceAndSchedule(*s, Every(seconds(1)), RecordingJob(milliseconds(2500)));
  s->Start();
  Settle();
  for (int i = 0; i < 16; ++i) Step(milliseconds(500));  // up to 8 s

  // The extra run at once, then the scheduled ones: 2, 3, 5, 6 and 8 s were dropped.
  EXPECT_EQ(Starts(), (std::vector<int64_t>{0, 1000, 4000, 7000}));
  EXPECT_TRUE(file->Lines().empty());
  EXPECT_TRUE(std_log->Lines().empty());
}

TEST_F(SchedulerTest, ActivationsFallOnWholeSecondsAfterAFractionalStart) {
  clock.SetWall(At(1714564800, 400));  // 12:00:00.4
  std::vector<WallTime> runs;
  s->Schedule(Every(seconds(600)), std::make_shared<FuncJob>([&] {
    std::lock_guard lk(mu);
    runs.push_back(clock.Now());
  }));
  s->Start();
  Settle();
  // Lands exactly on 12:10:00 and then on 12:20:00: an activation that kept the start's
  // fraction would not be due at the first step and would run late at the second.
  Step(milliseconds(599600));
  Step(seconds(600));
  // A wake-up 2.5 s late (12:30:02.5) moves the next activation to 12:40:02.
  Step(milliseconds(602500));
  Step(milliseconds(597500));  // 12:40:00
  Step(seconds(2));
  ASSERT_TRUE(Eventually([&] { return s->ActiveRuns() == 0; }));
  std::lock_guard lk(mu);
  EXPECT_EQ(runs, (std::vector<WallTime>{At(1714565400), At(1714566000), At(1714566602, 500), At(1714567202)}));
}

TEST_F(SchedulerTest, AJobThatAlwaysThrowsIsLoggedAtEveryRunAndTheSchedulerGoesOn) {
  int runs = 0;
  RunOnceAndSchedule(*s, Every(seconds(1)), std::make_shared<FuncJob>([&] {
    ++runs;  // runs never overlap here: each ends at once
    throw base::FatalError("plugin table corrupt");
  }));
  s->Start();
  Settle();
  for (int i = 0; i < 3; ++i) Step(seconds(1));

  EXPECT_EQ(runs, 4);
  // The extra run: one line on the standard log and its stack on standard error.
  const auto std_lines = std_log->Lines();
  ASSERT_EQ(std_lines.size(), 1u);
  EXPECT_THAT(std_lines[0], EndsWith(" error in running a job, ignoring, it will be rerun by cron plugin table corrupt\n"));
  ASSERT_EQ(stacks->Lines().size(), 1u);
  EXPECT_FALSE(stacks->Lines()[0].empty());
  // Each scheduled run: one "panic" entry, stamped with the time of the run.
  const auto lines = file->Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith(fmt::format("2024/05/01 10:20:3{}.000000 scheduler.cpp:", i + 1)));
    EXPECT_THAT(lines[i], ContainsRegex(": panic, error=plugin table corrupt, stack=\\.\\.\\.\n."));
  }
}

TEST_F(SchedulerTest, StopReturnsWhileARunGoesOnAndNothingStartsAfterIt) {
  bool completed = false;
  s->Schedule(Every(seconds(1)), RecordingJob(seconds(10), &completed));
  s->Start();
  Settle();
  Step(seconds(1));
  ASSERT_EQ(Starts().size(), 1u);

  s->Stop();
  EXPECT_EQ(s->ActiveRuns(), 1u);
  clock.Advance(seconds(30));
  ASSERT_TRUE(Eventually([&] { return s->ActiveRuns() == 0; }));
  EXPECT_TRUE(completed);  // ran its full length, not interrupted
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SchedulerTest, APeriodAtTheEndOfTheDurationRangeSleepsInsteadOfSpinning) {
  clock.Advance(std::chrono::hours(24));  // a monotonic clock far from zero, as after a day's uptime
  s->Schedule(Every(Duration::max()), RecordingJob(seconds(0)));
  s->Start();
  Settle();  // the loop sleeps on a time ahead
  Step(std::chrono::hours(24 * 365));
  EXPECT_TRUE(Starts().empty());
}

// The one test on the real clock: the loop really wakes, and the scheduled run comes no
// earlier than the first whole second a period after the start.
TEST(SchedulerRealClockTest, FirstScheduledRunComesOnTheNextWholeSecondPlusThePeriod) {
  auto sink = std::make_shared<CaptureSink>();
  auto s = NewScheduler({.log_sink = [sink] { return sink; }, .stack_sink = sink});
  std::mutex mu;
  std::vector<WallTime> runs;
  const WallTime start = base::RealClock().Now();
  RunOnceAndSchedule(*s, Every(seconds(1)), std::make_shared<FuncJob>([&] {
    std::lock_guard lk(mu);
    runs.push_back(base::RealClock().Now());
  }));
  s->Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return runs.size() >= 2;
  }));
  s->Stop();
  ASSERT_TRUE(Eventually([&] { return s->ActiveRuns() == 0; }));
  std::lock_guard lk(mu);
  EXPECT_GE(*std::max_element(runs.begin(), runs.end()), std::chrono::floor<seconds>(start) + seconds(1));
  EXPECT_TRUE(sink->Lines().empty());
}

}  // namespace
}  // namespace scheduler
