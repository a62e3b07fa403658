/*
 * Guards calls that may keep failing: Execute asks beforeRequest for admission, runs the request
 * without holding the mutex, and hands the result to afterRequest. State changes are lazy: no
 * timer runs, and an expiry takes effect when a later call reaches currentState. Each state change
 * or elapsed counting window begins a new generation with cleared counts, and a result counts only
 * in the generation that admitted it. CircuitBreakers keeps one breaker per name, so callers using
 * the same name share its state.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "base/goformat.h"
#include "base/log.h"

namespace circuitbreaker {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(60);

// The text an in-flight exception prints as. Call only inside a catch block.
std::string CurrentExceptionText() {
  // Rethrows the current exception to recover its type; with none in flight, the bare throw would
  // end the process through std::terminate.
  try {
    throw;
  } catch (const base::FatalError& e) {
    return e.error().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "<nil>" : s;
  } catch (...) {
    return "unknown exception";
  }
}

// The calling thread's stack, one frame a line, with C++ names demangled where possible.
std::string CurrentStack() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    // backtrace_symbols returns null when it cannot allocate, so raw frame addresses are printed
    // instead.
    if (symbols == nullptr) {
      out += fmt::format("{}\n", frames[i]);
      continue;
    }
    std::string_view f(symbols[i]);
    const auto open = f.find('(');
    const auto plus = open == std::string_view::npos ? open : f.find('+', open);
    std::string line(f);
    // The mangled name sits between '(' and '+': "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)". A
    // frame with no name, such as "lib.so(+0x12)", fails this test and stays as it is.
    if (plus != std::string_view::npos && plus > open + 1) {
      const std::string mangled(f.substr(open + 1, plus - open - 1));
      int status = 0;
      if (char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status); status == 0 && name) {
        line = std::string(f.substr(0, open + 1)) + name + std::string(f.substr(plus));
        std::free(name);
      }
    }
    out += line;
    out += '\n';
  }
  // The array and its strings are one allocation, so a single free releases them all.
  std::free(symbols);
  return out;
}

}  // namespace

std::string String(State s) {
  switch (s) {
    case State::closed:
      return "closed";
    case State::halfOpen:
      return "halfOpen";
    case State::open:
      return "open";
  }
  return fmt::format("unknown state: {}", static_cast<int32_t>(s));
}

// The failure is counted before this test, so the sixth in a row trips the breaker.
bool defaultReadyToTrip(const Counts& counts) { return counts.ConsecutiveFailures > 5; }

CircuitBreaker::CircuitBreaker(std::string name, uint32_t maxRequests, Duration interval, Duration timeout,
                               ReadyToTrip readyToTrip, SetTimeoutOnResult setTimeoutOnResult,
                               OnStateChange onStateChange, bool jitterDisabled, base::Clock& clock,
                               base::Random& random)
    : name_(std::move(name)),
      maxRequests_(maxRequests),
      interval_(interval),
      readyToTrip_(std::move(readyToTrip)),
      setTimeoutOnResult_(std::move(setTimeoutOnResult)),
      onStateChange_(std::move(onStateChange)),
      jitterDisabled_(jitterDisabled),
      clock_(clock),
      random_(random),
      timeout_(timeout) {
  std::lock_guard lk(mu_);
  // Opens the first generation, which also sets the expiry for the initial state.
  toNewGeneration(clock_.Now());
}

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(std::string name, uint32_t maxRequests, Duration interval,
                                                  Duration timeout, ReadyToTrip readyToTrip,
                                                  SetTimeoutOnResult setTimeoutOnResult, OnStateChange onStateChange,
                                                  bool jitterDisabled, base::Clock& clock, base::Random& random) {
  // With zero, the half-open test Requests >= maxRequests would hold at once, refusing every trial
  // and leaving the breaker unable to close. The constructor does not repeat these corrections.
  if (maxRequests == 0) maxRequests = 1;
  if (interval < Duration::zero()) interval = Duration::zero();
  if (timeout <= Duration::zero()) timeout = kDefaultTimeout;
  if (!readyToTrip) readyToTrip = defaultReadyToTrip;
  return std::make_shared<CircuitBreaker>(std::move(name), maxRequests, interval, timeout, std::move(readyToTrip),
                                          std::move(setTimeoutOnResult), std::move(onStateChange), jitterDisabled,
                                          clock, random);
}

// Not a pure read: an expired open breaker becomes half-open here, and an expired closed window is
// cleared.
circuitbreaker::State CircuitBreaker::State() {
  std::lock_guard lk(mu_);
  return currentState(clock_.Now()).first;
}

Counts CircuitBreaker::GetCounts() {
  std::lock_guard lk(mu_);
  currentState(clock_.Now());
  return counts_;
}

// Builds the error from the stored fields whatever the state is, and applies no expiry first.
base::Error CircuitBreaker::OpenError() {
  std::lock_guard lk(mu_);
  return openErrorLocked();
}

std::string CircuitBreaker::expiryText() const {
  // An unset expiry is the zero time, which the clock's time type cannot even hold.
  return expiry_ ? base::FormatTime(*expiry_, base::TimeLayout::kLogShort) : std::string(base::kZeroTimeLogShort);
}

base::Error CircuitBreaker::openErrorLocked() const {
  return base::Errorf("circuitbreaker:[{}] is open, last err:{}, next attempt at:{}", name_,
                      base::ErrText(lastErr_ ? &*lastErr_ : nullptr), expiryText());
}

// Applies an expiry that has passed, then returns the resulting state and generation. The
// comparison is strict, so at the exact expiry time the old state still holds. Callers hold mu_.
std::pair<circuitbreaker::State, uint64_t> CircuitBreaker::currentState(WallTime now) {
  switch (state_) {
    case State::closed:
      if (expiry_ && *expiry_ < now) toNewGeneration(now);
      break;
    case State::open:
      if (expiry_ && *expiry_ < now) setState(State::halfOpen, now);
      break;
    case State::halfOpen:
      break;
  }
  return {state_, generation_};
}

void CircuitBreaker::toNewGeneration(WallTime now) {
  ++generation_;
  counts_.clear();
  switch (state_) {
    case State::closed:
      // A zero interval means no counting window: counts last until the state changes.
      if (interval_ == Duration::zero()) {
        expiry_.reset();
      } else {
        expiry_ = now + std::chrono::duration_cast<WallTime::duration>(interval_);
      }
      break;
    case State::open: {
      Duration d = timeout_;
      // The random extra seconds keep breakers that tripped together from all retrying at the same
      // moment.
      if (!jitterDisabled_) d += std::chrono::seconds(random_.Int63n(60));
      expiry_ = now + std::chrono::duration_cast<WallTime::duration>(d);
      break;
    }
    // Half-open has no expiry; the results of its trial requests move it on.
    case State::halfOpen:
      expiry_.reset();
      break;
  }
}

void CircuitBreaker::setState(circuitbreaker::State s, WallTime now) {
  // Staying in the same state must not start a generation, which would clear the counts.
  if (state_ == s) return;
  const circuitbreaker::State prev = state_;
  // Set before toNewGeneration, which picks the expiry by the new state. The callback then runs
  // with mu_ held, so it must not call back into this breaker.
  state_ = s;
  toNewGeneration(now);
  if (onStateChange_) onStateChange_(name_, prev, s);
}

void CircuitBreaker::onSuccess(circuitbreaker::State s, WallTime now) {
  switch (s) {
    case State::closed:
      counts_.onSuccess();
      break;
    case State::halfOpen:
      counts_.onSuccess();
      // With maxRequests_ at 2, the first successful trial leaves the breaker half-open and the
      // second closes it.
      if (counts_.ConsecutiveSuccesses >= maxRequests_) setState(State::closed, now);
      break;
    // An open generation admits nothing, so no result matching its generation arrives here.
    case State::open:
      break;
  }
}

void CircuitBreaker::onFailure(circuitbreaker::State s, WallTime now) {
  switch (s) {
    case State::closed:
      counts_.onFailure();
      if (readyToTrip_(counts_)) setState(State::open, now);
      break;
    case State::halfOpen:
      // One failed trial is enough to reopen, without asking readyToTrip_, and the wait starts
      // afresh.
      setState(State::open, now);
      break;
    case State::open:
      break;
  }
}

CircuitBreaker::Admission CircuitBreaker::beforeRequest() {
  std::lock_guard lk(mu_);
  const auto [state, generation] = currentState(clock_.Now());
  if (state == State::open) return {generation, openErrorLocked()};
  // Requests are counted on admission, so trials still in flight use up the limit: with a limit of
  // 2, a third caller is refused even before the first two finish. Refused calls are not counted.
  if (state == State::halfOpen && counts_.Requests >= maxRequests_) {
    return {generation, base::Errorf("circuitbreaker:[{}] too many requests. next attempt at:{}", name_, expiryText())};
  }
  counts_.onRequest();
  return {generation, std::nullopt};
}

void CircuitBreaker::afterRequest(uint64_t before, bool success) {
  std::lock_guard lk(mu_);
  const WallTime now = clock_.Now();
  const auto [state, generation] = currentState(now);
  // Drops late results. If a request is admitted in generation 4 and others trip the breaker
  // meanwhile, generation 5 is current and this result must not affect it. The same happens when a
  // request outlives its counting window.
  if (generation != before) return;
  if (success) {
    onSuccess(state, now);
  } else {
    onFailure(state, now);
  }
}

Outcome CircuitBreaker::Execute(const Request& request) {
  Admission admission = beforeRequest();
  // A refusal returns before the request runs and is not recorded as a failure.
  if (admission.refusal) return Outcome{std::any(), std::move(admission.refusal)};

  Outcome out;
  try {
    out = request();
  } catch (...) {
    // Counted and reported, then passed on unchanged: the breaker never swallows an abort.
    afterRequest(admission.generation, false);
    base::Logf("fatal error {} in {} Execute will panic", CurrentExceptionText(), name_);
    base::Logf("{}", CurrentStack());
    throw;
  }

  // The callback runs outside the lock; only its answer is stored under it.
  std::optional<Duration> next_timeout;
  // Asked after failed requests too, since the result may carry a wait to use; an answer of zero
  // or less selects the 60-second default.
  if (setTimeoutOnResult_) {
    const Duration d = setTimeoutOnResult_(out.result);
    next_timeout = d > Duration::zero() ? d : kDefaultTimeout;
  }
  {
    std::lock_guard lk(mu_);
    // Stored before afterRequest, because a failure that trips the breaker there computes the open
    // expiry from timeout_. A success clears lastErr_.
    if (next_timeout) timeout_ = *next_timeout;
    lastErr_ = out.err;
  }
  // Called after the block above has released mu_, since afterRequest locks it itself.
  afterRequest(admission.generation, !out.err.has_value());
  return out;
}

std::shared_ptr<CircuitBreaker> CircuitBreakers::GetDefaultCircuitBreaker(const std::string& name) {
  if (auto it = Breakers.find(name); it != Breakers.end()) return it->second;
  // The breaker keeps this function beyond the call, so name is captured by value. It trips on the
  // third failure in a row.
  auto readyToTrip = [name](const Counts& counts) {
    if (counts.ConsecutiveFailures > 2) {
      base::Logf("circuitbreaker:[{}] is ready to trip", name);
      return true;
    }
    return false;
  };
  // Two trials in half-open, a two-hour counting window, and thirty minutes open plus the random
  // extra.
  auto cb = NewCircuitBreaker(name, 2, std::chrono::hours(2), std::chrono::minutes(30), readyToTrip, nullptr,
                              nullptr, false, clock_, random_);
  Breakers.emplace(name, cb);
  return cb;
}

}  // namespace circuitbreaker
