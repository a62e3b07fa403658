#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"

namespace circuitbreaker {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// Every draw is `value`, so the jitter is `value % 60` seconds.
class FixedRandom : public base::Random {
 public:
  explicit FixedRandom(uint64_t v) : value(v) {}
  void Seed(uint64_t) override {}
  uint64_t Uint64() override { return value; }
  uint64_t value;
};

Outcome Fails(std::string text) { return Outcome{{}, base::Error(std::move(text))}; }
Outcome Succeeds() { return Outcome{{}, std::nullopt}; }

class BreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    log = std::make_shared<CaptureSink>();
    base::log::SetSink(log);
  }
  void TearDown() override { base::log::SetSink(nullptr); }

  // Runs a request that fails with `text`; the request must be admitted.
  void Fail(CircuitBreaker& cb, std::string text = "boom") {
    bool called = false;
    auto out = cb.Execute([&] {
      called = true;
      return Fails(text);
    });
    ASSERT_TRUE(called) << "refused: " << out.err->message();
  }
  void Succeed(CircuitBreaker& cb) {
    auto out = cb.Execute([] { return Succeeds(); });
    ASSERT_FALSE(out.err.has_value()) << out.err->message();
  }

  // Number of requests the breaker admits at once: each admitted request asks for one more
  // before it returns, until one is refused.
  int AdmittedAtOnce(CircuitBreaker& cb) {
    int admitted = 0;
    std::function<void()> enter = [&] {
      cb.Execute([&] {
        ++admitted;
        if (admitted < 100) enter();
        return Succeeds();
      });
    };
    enter();
    return admitted;
  }

  // How long the breaker stays open after it trips now: it is still open at exactly `d` and
  // half-open one nanosecond later. Returns the `d` found among `candidates`, or -1ns.
  nanoseconds OpenFor(CircuitBreaker& cb, std::vector<nanoseconds> candidates) {
    const auto t0 = clock.Monotonic();
    for (nanoseconds d : candidates) {
      clock.Advance(t0 + d - clock.Monotonic());
      if (cb.State() != State::open) return nanoseconds(-1);
      clock.Advance(nanoseconds(1));
      if (cb.State() == State::halfOpen) return d;
      clock.Advance(nanoseconds(-1));
    }
    return nanoseconds(-1);
  }

  base::FakeClock clock;  // 2024-05-01T10:20:30Z
  FixedRandom zero{0};
  std::shared_ptr<CaptureSink> log;
};

TEST_F(BreakerTest, StateTexts) {
  const std::vector<std::pair<State, std::string>> cases = {
      {State::closed, "closed"},
      {State::halfOpen, "halfOpen"},
      {State::open, "open"},
      {static_cast<State>(7), "unknown state: 7"},
      {static_cast<State>(-1), "unknown state: -1"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(fmt::format("{}", s), text);
}

TEST_F(BreakerTest, NewCircuitBreakerNormalisesItsSettings) {
  struct Case {
    uint32_t maxRequests;
    nanoseconds interval, timeout;
    int wantMaxRequests;
    nanoseconds wantTimeout;
    bool wantCleared;  // counts cleared after an hour
  };
  const std::vector<Case> cases = {
      {0, seconds(-1), seconds(0), 1, seconds(60), false},
      {0, seconds(0), seconds(-5), 1, seconds(60), false},
      {3, minutes(30), minutes(5), 3, minutes(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxRequests " << c.maxRequests << " interval " << c.interval.count());
    auto trip = [](const Counts& n) { return n.ConsecutiveFailures >= 2; };
    auto cb = NewCircuitBreaker("n", c.maxRequests, c.interval, c.timeout, trip, nullptr, nullptr, true, clock, zero);

    Fail(*cb);
    clock.Advance(hours(1));
    EXPECT_EQ(cb->GetCounts().Requests, c.wantCleared ? 0u : 1u);

    Fail(*cb);
    if (!c.wantCleared) {
      EXPECT_EQ(cb->State(), State::open);  // the failure an hour ago still counted
    } else {
      EXPECT_EQ(cb->State(), State::closed);
      Fail(*cb);
    }
    EXPECT_EQ(OpenFor(*cb, {c.wantTimeout}), c.wantTimeout);
    EXPECT_EQ(AdmittedAtOnce(*cb), c.wantMaxRequests);
  }
}

TEST_F(BreakerTest, DefaultBreakerTripsAtTheThirdConsecutiveFailure) {
  CircuitBreakers breakers(clock, zero);
  auto cb = breakers.GetDefaultCircuitBreaker("plugin-a");
  EXPECT_EQ(breakers.GetDefaultCircuitBreaker("plugin-a"), cb);
  EXPECT_NE(breakers.GetDefaultCircuitBreaker("updatePluginInfo"), cb);

  Fail(*cb, "e1");
  Fail(*cb, "e2");
  Succeed(*cb);
  Fail(*cb, "e3");
  Fail(*cb, "e4");
  EXPECT_EQ(cb->State(), State::closed);
  EXPECT_TRUE(log->lines.empty());

  Fail(*cb, "e5");
  EXPECT_EQ(cb->State(), State::open);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_THAT(log->lines[0], EndsWith(" circuitbreaker:[plugin-a] is ready to trip\n"));

  bool called = false;
  auto out = cb->Execute([&] {
    called = true;
    return Succeeds();
  });
  EXPECT_FALSE(called);
  EXPECT_FALSE(out.result.has_value());
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "circuitbreaker:[plugin-a] is open, last err:e5, next attempt at:2024/05/01 10:50:30");
  EXPECT_EQ(cb->OpenError().message(), out.err->message());
  EXPECT_EQ(log->lines.size(), 1u);
}

TEST_F(BreakerTest, OpenPeriodIsTheTimeoutPlusWholeSecondsOfJitter) {
  struct Case {
    bool jitterDisabled;
    uint64_t draw;
    nanoseconds want;
    std::string nextAttempt;
  };
  const std::vector<Case> cases = {
      {false, 0, minutes(30), "10:50:30"},
      {false, 59, minutes(30) + seconds(59), "10:51:29"},
      {false, 60 + 7, minutes(30) + seconds(7), "10:50:37"},
      {true, 59, minutes(30), "10:50:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "draw " << c.draw << " jitterDisabled " << c.jitterDisabled);
    FixedRandom random(c.draw);
    base::FakeClock local;
    auto cb = NewCircuitBreaker("j", 2, hours(2), minutes(30), nullptr, nullptr, nullptr, c.jitterDisabled, local,
                                random);
    for (int i = 0; i < 6; ++i) cb->Execute([] { return Fails("x"); });
    EXPECT_EQ(cb->OpenError().message(),
              "circuitbreaker:[j] is open, last err:x, next attempt at:2024/05/01 " + c.nextAttempt);
    local.Advance(c.want);
    EXPECT_EQ(cb->State(), State::open);
    local.Advance(nanoseconds(1));
    EXPECT_EQ(cb->State(), State::halfOpen);
  }
}

TEST_F(BreakerTest, HalfOpenAdmitsMaxRequestsThenClosesOrReopens) {
  CircuitBreakers breakers(clock, zero);
  auto cb = breakers.GetDefaultCircuitBreaker("p");
  for (int i = 0; i < 3; ++i) Fail(*cb);
  clock.Advance(minutes(30) + seconds(1));

  // Two admitted and still running: a third is refused with the zero time.
  std::string third;
  cb->Execute([&] {
    cb->Execute([&] {
      third = cb->Execute([] { return Succeeds(); }).err.value_or(base::Error("admitted")).message();
      return Succeeds();
    });
    return Succeeds();
  });
  EXPECT_EQ(third, "circuitbreaker:[p] too many requests. next attempt at:0001/01/01 00:00:00");
  EXPECT_EQ(cb->State(), State::closed);  // both admitted requests succeeded

  for (int i = 0; i < 3; ++i) Fail(*cb);
  clock.Advance(minutes(31));
  Succeed(*cb);
  EXPECT_EQ(cb->State(), State::halfOpen);
  Fail(*cb, "again");
  EXPECT_EQ(cb->State(), State::open);
  EXPECT_THAT(cb->OpenError().message(), HasSubstr("last err:again, next attempt at:2024/05/01 11:51:31"));
}

TEST_F(BreakerTest, ResultsFromAnEarlierGenerationAreIgnored) {
  CircuitBreakers breakers(clock, zero);
  auto cb = breakers.GetDefaultCircuitBreaker("p");
  Fail(*cb);
  Fail(*cb);
  // Admitted now; while it runs the two-hour period ends and two more failures arrive.
  cb->Execute([&] {
    clock.Advance(hours(2) + seconds(1));
    Fail(*cb);
    Fail(*cb);
    return Fails("late");
  });
  EXPECT_EQ(cb->State(), State::closed);
  const Counts want{2, 0, 2, 0, 2};
  EXPECT_EQ(cb->GetCounts(), want);
  Fail(*cb);
  EXPECT_EQ(cb->State(), State::open);
}

TEST_F(BreakerTest, SetTimeoutOnResultChoosesTheNextOpenPeriod) {
  struct Case {
    nanoseconds returned, want;
  };
  const std::vector<Case> cases = {
      {minutes(5), minutes(5)},
      {seconds(0), seconds(60)},
      {seconds(-3), seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.returned.count());
    auto fromResult = [](const std::any& r) { return std::any_cast<nanoseconds>(r); };
    auto cb = NewCircuitBreaker("t", 1, seconds(0), hours(1), nullptr, fromResult, nullptr, true, clock, zero);
    for (int i = 0; i < 6; ++i) {
      cb->Execute([&] { return Outcome{c.returned, base::Error("x")}; });
    }
    EXPECT_EQ(OpenFor(*cb, {c.want}), c.want);
  }
}

TEST_F(BreakerTest, OnStateChangeSeesEveryTransition) {
  std::vector<std::string> seen;
  auto cb = NewCircuitBreaker(
      "s", 1, seconds(0), seconds(10), [](const Counts& n) { return n.ConsecutiveFailures >= 1; }, nullptr,
      [&](const std::string& name, State from, State to) { seen.push_back(fmt::format("{}:{}->{}", name, from, to)); },
      true, clock, zero);
  Fail(*cb);
  clock.Advance(seconds(11));
  Fail(*cb);
  clock.Advance(seconds(11));
  Succeed(*cb);
  EXPECT_EQ(seen, (std::vector<std::string>{"s:closed->open", "s:open->halfOpen", "s:halfOpen->open",
                                            "s:open->halfOpen", "s:halfOpen->closed"}));
}

TEST_F(BreakerTest, AThrowingRequestCountsAsAFailureAndIsRethrown) {
  CircuitBreakers breakers(clock, zero);
  auto cb = breakers.GetDefaultCircuitBreaker("p");
  Fail(*cb, "before");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(cb->Execute([]() -> Outcome { throw base::FatalError("crashed"); }), base::FatalError);
  }
  EXPECT_EQ(cb->State(), State::open);
  // The abort left the last error as it was.
  EXPECT_THAT(cb->OpenError().message(), HasSubstr("last err:before,"));

  // Per abort: the failure is counted first (the second one trips the breaker), then the
  // error line and the stack, several frames long.
  ASSERT_EQ(log->lines.size(), 5u);
  EXPECT_THAT(log->lines[0], EndsWith(" fatal error crashed in p Execute will panic\n"));
  EXPECT_GE(std::count(log->lines[1].begin(), log->lines[1].end(), '\n'), 3);
  EXPECT_THAT(log->lines[2], EndsWith(" circuitbreaker:[p] is ready to trip\n"));
  EXPECT_THAT(log->lines[3], EndsWith(" fatal error crashed in p Execute will panic\n"));
}

TEST_F(BreakerTest, OpenErrorOfAFreshBreakerPrintsNil) {
  auto cb = NewCircuitBreaker("f", 0, seconds(0), seconds(0), nullptr, nullptr, nullptr, true, clock, zero);
  EXPECT_EQ(cb->OpenError().message(), "circuitbreaker:[f] is open, last err:<nil>, next attempt at:0001/01/01 00:00:00");
  Fail(*cb, "x");
  Succeed(*cb);
  EXPECT_THAT(cb->OpenError().message(), HasSubstr("last err:<nil>,"));
}

}  // namespace
}  // namespace circuitbreaker
