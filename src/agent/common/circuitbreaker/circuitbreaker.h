// Circuit breakers around failure-prone operations: after repeated failures the breaker opens
// and refuses calls at once for a while, then lets a few trial calls through (half-open) and
// closes again after enough of them succeed. Counting happens per generation; every state
// change and every periodic reset starts a new one, and a result from a request admitted in an
// older generation is ignored.
//
//   auto cb = breakers.GetDefaultCircuitBreaker("updatePluginInfo");
//   auto out = cb->Execute([&] { return circuitbreaker::Outcome{{}, Send()}; });
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"

namespace circuitbreaker {

using Duration = base::Clock::Duration;
using WallTime = base::Clock::WallTime;

enum class State : int32_t {
  closed = 0,
  halfOpen = 1,
  open = 2,
};

// "closed", "halfOpen", "open", or "unknown state: N".
std::string String(State s);

struct Counts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;

  void onRequest() { ++Requests; }
  void onSuccess() {
    ++TotalSuccesses;
    ++ConsecutiveSuccesses;
    ConsecutiveFailures = 0;
  }
  void onFailure() {
    ++TotalFailures;
    ++ConsecutiveFailures;
    ConsecutiveSuccesses = 0;
  }
  void clear() { *this = Counts{}; }

  bool operator==(const Counts&) const = default;
};

// What a request gives back: an untyped result and an error, absent on success.
struct Outcome {
  std::any result;
  std::optional<base::Error> err;
};

using Request = std::function<Outcome()>;
using ReadyToTrip = std::function<bool(const Counts&)>;
using SetTimeoutOnResult = std::function<Duration(const std::any&)>;
using OnStateChange = std::function<void(const std::string& name, State from, State to)>;

// True at the sixth consecutive failure.
bool defaultReadyToTrip(const Counts& counts);

class CircuitBreaker {
 public:
  // Use NewCircuitBreaker; arguments here are already normalised.
  CircuitBreaker(std::string name, uint32_t maxRequests, Duration interval, Duration timeout, ReadyToTrip readyToTrip,
                 SetTimeoutOnResult setTimeoutOnResult, OnStateChange onStateChange, bool jitterDisabled,
                 base::Clock& clock, base::Random& random);

  const std::string& Name() const { return name_; }

  // The state at the current time (which may itself move the breaker on).
  circuitbreaker::State State();
  // The counts of the current generation, at the current time.
  Counts GetCounts();

  // Runs `request` under the breaker and returns its outcome unchanged. A refused request is
  // not called; the outcome then has no result and the refusal error. An exception thrown by
  // `request` counts as a failure, is logged with the stack, and is rethrown.
  // Any thread may call it; the request runs without the breaker's lock.
  Outcome Execute(const Request& request);

  // "circuitbreaker:[NAME] is open, last err:ERR, next attempt at:TIME".
  base::Error OpenError();

 private:
  struct Admission {
    uint64_t generation;
    std::optional<base::Error> refusal;
  };

  // All of these require mu_ held.
  std::pair<circuitbreaker::State, uint64_t> currentState(WallTime now);
  void toNewGeneration(WallTime now);
  void setState(circuitbreaker::State s, WallTime now);
  void onSuccess(circuitbreaker::State s, WallTime now);
  void onFailure(circuitbreaker::State s, WallTime now);
  base::Error openErrorLocked() const;
  std::string expiryText() const;

  Admission beforeRequest();
  void afterRequest(uint64_t generation, bool success);

  const std::string name_;
  const uint32_t maxRequests_;
  const Duration interval_;
  const ReadyToTrip readyToTrip_;
  const SetTimeoutOnResult setTimeoutOnResult_;
  const OnStateChange onStateChange_;
  const bool jitterDisabled_;
  base::Clock& clock_;
  base::Random& random_;

  std::mutex mu_;
  Duration timeout_;                  // guarded by mu_
  circuitbreaker::State state_ = circuitbreaker::State::closed;  // guarded by mu_
  uint64_t generation_ = 0;           // guarded by mu_
  Counts counts_;                     // guarded by mu_
  std::optional<WallTime> expiry_;    // guarded by mu_; unset: the generation has no end
  std::optional<base::Error> lastErr_;  // guarded by mu_
};

// A breaker in the closed state, first generation begun now. maxRequests 0 becomes 1, an
// interval of 0 or less becomes 0 (never clear), a timeout of 0 or less becomes 60 seconds,
// and an empty readyToTrip becomes defaultReadyToTrip.
std::shared_ptr<CircuitBreaker> NewCircuitBreaker(std::string name, uint32_t maxRequests, Duration interval,
                                                  Duration timeout, ReadyToTrip readyToTrip,
                                                  SetTimeoutOnResult setTimeoutOnResult, OnStateChange onStateChange,
                                                  bool jitterDisabled, base::Clock& clock = base::RealClock(),
                                                  base::Random& random = base::DefaultRandom());

// One breaker per name, created on first use with the agent's defaults and kept for good.
// REQUIRES: callers serialise their use of the registry (the agent holds its lock); the
// breakers themselves are thread-safe.
class CircuitBreakers {
 public:
  explicit CircuitBreakers(base::Clock& clock = base::RealClock(), base::Random& random = base::DefaultRandom())
      : clock_(clock), random_(random) {}

  // At most 2 half-open requests, counts cleared every 2 hours, open for 30 minutes plus a
  // jitter, trips at the third consecutive failure after logging
  // "circuitbreaker:[NAME] is ready to trip".
  std::shared_ptr<CircuitBreaker> GetDefaultCircuitBreaker(const std::string& name);

  std::map<std::string, std::shared_ptr<CircuitBreaker>> Breakers;

 private:
  base::Clock& clock_;
  base::Random& random_;
};

}  // namespace circuitbreaker

template <>
struct fmt::formatter<circuitbreaker::State> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(circuitbreaker::State s, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(circuitbreaker::String(s), ctx);
  }
};
