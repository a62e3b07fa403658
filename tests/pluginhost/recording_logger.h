// A levelled logger that keeps its entries, for checking what the plugin host logs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/leveled_log.h"

namespace pluginhost::testing {

// One logged line. `kvs` is flat, key then value: {"a", "1", "b", "2"} holds two pairs.
struct Entry {
  std::string logger;
  base::LogLevel level;
  std::string message;
  std::vector<std::string> kvs;

  // The value of key `k`, or "" when absent.
  std::string Get(const std::string& k) const {
    // The bound keeps kvs[i + 1] in range: with {"a", "1", "b"} the lone "b" is skipped and
    // Get("b") gives "". For a repeated key the first value wins.
    for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
      if (kvs[i] == k) return kvs[i + 1];
    }
    return "";
  }
};

// Loggers made by Named share one Shared block, so a test that holds the root logger also sees
// what sub-loggers log, in one common order. The block lives until the last copy is gone.
class RecordingLogger : public base::LeveledLogger {
 public:
  explicit RecordingLogger(std::string name = "plugin") : shared_(std::make_shared<Shared>()), name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  std::shared_ptr<base::LeveledLogger> Named(std::string_view sub) const override {
    // Copies the shared_ptr, not the entries; only the name differs afterwards.
    auto l = std::make_shared<RecordingLogger>(*this);
    l->name_ = name_.empty() ? std::string(sub) : name_ + "." + std::string(sub);
    return l;
  }
  bool Enabled(base::LogLevel) const override { return true; }
  void Log(base::LogLevel level, std::string_view message, const std::vector<std::string>& kvs,
           const std::source_location&) override {
    std::lock_guard lk(shared_->mu);
    shared_->entries.push_back(Entry{name_, level, std::string(message), kvs});
    shared_->cv.notify_all();
  }

  // Waits (up to a generous real-time deadline) until `pred` holds for the entries so far.
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(shared_->mu);
    // `mu` is already locked here and is not recursive, so `pred` must use the vector it is given
    // and not call Entries() or Log() on this logger.
    return base::RealClock().WaitFor(shared_->cv, lk, limit, [&] { return pred(shared_->entries); });
  }
  bool WaitForMessage(const std::string& m, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return WaitFor([&](const std::vector<Entry>& es) {
      return std::any_of(es.begin(), es.end(), [&](const Entry& e) { return e.message == m; });
    }, limit);
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lk(shared_->mu);
    return shared_->entries;
  }
  std::vector<Entry> WithMessage(const std::string& m) const {
    std::vector<Entry> out;
    // Entries() returns a copy, so the lock is not held while the messages are compared.
    for (auto& e : Entries()) {
      if (e.message == m) out.push_back(e);
    }
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> entries;
  };
  std::shared_ptr<Shared> shared_;
  std::string name_;
};

}  // namespace pluginhost::testing
