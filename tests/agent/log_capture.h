// Captures the standard log's lines (without their short prefix and line break) for the
// tests of the agent's plugin runtime.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace agent::testing_support {

class LogCapture {
 public:
  struct Sink : base::LogSink {
    base::Status Write(std::string_view line) override {
      std::string s(line);
      // "2006/01/02 15:04:05 " then the message and its line break.
      s = s.size() >= 20 ? s.substr(20) : s;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard lk(mu);
      lines.push_back(std::move(s));
      return {};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };

  void Install() {
    base::log::SetLongPrefix(false);
    base::log::SetSink(sink_);
  }
  ~LogCapture() { base::log::SetSink(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  void Clear() {
    std::lock_guard lk(sink_->mu);
    sink_->lines.clear();
  }
  bool Has(const std::string& line) const {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  size_t Count(const std::string& line) const {
    auto l = Lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string Dump() const {
    std::string out;
    for (auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace agent::testing_support
