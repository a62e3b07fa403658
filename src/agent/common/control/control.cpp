/*
 * Turns the exception being handled into log lines with a stack trace, and sleeps for random
 * times. PrintPanic asks InFlightError for the text and stops there when nothing is in flight;
 * otherwise it logs the text and then the output of CallStack, which passes its frames through
 * Demangle. FullJitterSleep stands apart from this and works only on the clock, random source and
 * stop token it is given.
 */
#include "agent/common/control/control.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "base/goformat.h"
#include "base/log.h"
#include "base/result.h"

namespace control {
namespace {

// "error text" of whatever is in flight; empty when nothing is.
bool InFlightError(std::string& out) {
  std::exception_ptr e = std::current_exception();
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const base::FatalError& f) {
    out = f.error().message();
  } catch (const std::exception& x) {
    out = x.what();
  } catch (...) {
    out = "unknown exception";
  }
  return true;
}

// "binary(_ZN3foo3barEv+0x1c) [0x55...]" -> "binary(foo::bar()+0x1c) [0x55...]".
std::string Demangle(const char* frame) {
  std::string s(frame);
  auto open = s.find('(');
  // The search starts at the parenthesis, so a plus sign in the binary's own path is not taken for
  // the offset.
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame with no symbol, such as "binary(+0x1c) [0x55]", has open at 6 and plus at 7, so there
  // is no name between them and the frame is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string CallStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The array and its strings are one allocated block, so a single free releases it. When that
  // allocation fails the pointer is null and the loop prints raw addresses instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += symbols ? Demangle(symbols.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

void PrintPanic(std::string_view message) {
  std::string err;
  if (!InFlightError(err)) return;
  base::Logf("{}, err: {}", message, err);
  base::Logf("{}", CallStack());
}

void LogPanic() { PrintPanic("error in starting agent"); }

base::Clock::Duration FullJitterSleep(base::Clock::Duration max, base::Clock& clock, base::Random& random,
                                      std::stop_token stop) {
  using base::Clock;
  Clock::Duration wait(1);
  if (max >= Clock::Duration(2)) {
    random.Seed(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count()));
    // The draw can be 0, which is raised to 1: with max at 2, both possible draws give a wait of
    // 1. A max below 2, zero and negatives included, skips the draw and the reseeding.
    wait = Clock::Duration(random.Int63n(max.count()));
    if (wait.count() == 0) wait = Clock::Duration(1);
  }
  base::Logf("jittering for {}", base::FormatDuration(wait));
  clock.SleepFor(wait, stop);
  return wait;
}

}  // namespace control
