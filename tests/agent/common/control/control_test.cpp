#include "agent/common/control/control.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/result.h"

namespace control {
namespace {

using namespace std::chrono_literals;

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    std::string_view msg = line;
    msg.remove_prefix(std::min(msg.size(), size_t{20}));  // "2006/01/02 15:04:05 "
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    messages_.emplace_back(msg);
    return {};
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { base::log::SetSink(sink_); }
  void TearDown() override { base::log::SetSink(nullptr); }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(ControlTest, PrintPanicRecordsWhatIsInFlight) {
  struct Case {
    const char* label;
    std::function<void()> raise;
    std::string want_first;
  };
  const std::vector<Case> cases = {
      {"fatal error", [] { throw base::FatalError("could not load configuration: bad yaml"); },
       "error in starting agent, err: could not load configuration: bad yaml"},
      {"other exception", [] { throw std::runtime_error("vector too long"); },
       "error in starting agent, err: vector too long"},
      {"not an exception type", [] { throw 42; }, "error in starting agent, err: unknown exception"},
  };
  for (const auto& c : cases) {
    auto before = sink_->messages().size();
    try {
      c.raise();
    } catch (...) {
      LogPanic();
    }
    auto lines = sink_->messages();
    ASSERT_EQ(lines.size(), before + 2) << c.label;
    EXPECT_EQ(lines[before], c.want_first) << c.label;
    EXPECT_FALSE(lines[before + 1].empty()) << c.label << ": the call stack";
  }
}

TEST_F(ControlTest, PrintPanicOnANormalEndWritesNothing) {
  PrintPanic("task ended");
  EXPECT_EQ(RunReportingPanic("task ended", [] { return 7; }), 7);
  EXPECT_TRUE(sink_->messages().empty());
}

TEST_F(ControlTest, RunReportingPanicRethrowsTheSameError) {
  base::Error cause("dial unix /tmp/plugin.sock: connection refused");
  try {
    RunReportingPanic("plugin task", [&] { throw base::FatalError(base::Wrap("could not start", cause)); });
    ADD_FAILURE() << "the fatal error was swallowed";
  } catch (const base::FatalError& e) {
    ASSERT_NE(e.error().cause(), nullptr);
    EXPECT_EQ(e.error().cause()->message(), cause.message());
  }
  auto lines = sink_->messages();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "plugin task, err: could not start: dial unix /tmp/plugin.sock: connection refused");
}

// Gives back fixed draws and records the seeds it gets.
class ScriptedRandom : public base::Random {
 public:
  explicit ScriptedRandom(uint64_t draw) : draw_(draw) {}
  void Seed(uint64_t s) override { seeds.push_back(s); }
  uint64_t Uint64() override { return draw_; }
  std::vector<uint64_t> seeds;

 private:
  uint64_t draw_;
};

TEST_F(ControlTest, FullJitterSleep) {
  struct Case {
    base::Clock::Duration max;
    uint64_t draw;
    base::Clock::Duration want;
    bool reseeds;
  };
  const std::vector<Case> cases = {
      {0ns, 5, 1ns, false},
      {1ns, 5, 1ns, false},
      {120s, 0, 1ns, true},  // a zero draw still waits
      {120s, 7'500'000'000, 7500ms, true},
      {120s, 119'999'999'999, 119'999'999'999ns, true},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    ScriptedRandom random(c.draw);
    const auto before = sink_->messages().size();
    base::Clock::Duration got{};
    std::jthread sleeper([&] { got = FullJitterSleep(c.max, clock, random); });
    ASSERT_TRUE(clock.WaitUntilSleepers(1));
    clock.Advance(c.want - 1ns);
    EXPECT_EQ(clock.Sleepers(), 1) << "woke before the wait was over";
    clock.Advance(1ns);
    sleeper.join();
    EXPECT_EQ(got, c.want);
    auto lines = sink_->messages();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines[before], "jittering for " + base::FormatDuration(c.want));
    if (c.reseeds) {
      EXPECT_EQ(random.seeds, std::vector<uint64_t>{static_cast<uint64_t>(clock.Now().time_since_epoch().count() -
                                                                          (c.want).count())});
    } else {
      EXPECT_TRUE(random.seeds.empty());
    }
  }
}

}  // namespace
}  // namespace control
