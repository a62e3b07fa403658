// Stand-ins for the service host's outside world: a command runner that records and a signal
// source a test delivers to.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "servicehost/command.h"
#include "servicehost/signals.h"

namespace servicehost::testing {

// Records every command as "name arg1 arg2"; answers with programmed output or failures.
class FakeRunner : public CommandRunner {
 public:
  base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                                bool want_stdout) override {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    std::lock_guard lk(mu);
    calls.push_back(line);
    if (failing.contains(line)) return base::Fail(std::move(base::Error("exit status 1", 1).WithKind("exit")));
    if (auto it = output.find(line); it != output.end()) return it->second;
    return std::string();
  }

  std::mutex mu;
  std::vector<std::string> calls;            // guarded by mu
  std::set<std::string> failing;             // command lines that exit with status 1
  std::map<std::string, std::string> output;  // standard output per command line
};

// Signals delivered by hand; every call is appended to `events`.
class FakeSignals : public SignalSource {
 public:
  explicit FakeSignals(std::vector<std::string>& events) : events_(events) {}
  base::Status Arm() override {
    events_.push_back("arm");
    return {};
  }
  base::Result<int> Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty(); });
    int sig = queue_.front();
    queue_.pop_front();
    events_.push_back("wait");
    return sig;
  }
  void Disarm() override { events_.push_back("disarm"); }
  void Deliver(int sig) {
    std::lock_guard lk(mu_);
    queue_.push_back(sig);
    cv_.notify_all();
  }

 private:
  std::vector<std::string>& events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;  // guarded by mu_
};

}  // namespace servicehost::testing
