// Test doubles of the identity tests: an in-memory metadata service and a recording log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/http.h"
#include "sdk/common/log.h"

namespace authtest {

// Answers GETs by URL from a table; records every request. Unknown URLs answer 404.
class FakeMetadata : public net::HTTPRequestDispatcher {
 public:
  base::Result<net::Response> Do(const net::Request& request) override {
    std::lock_guard lk(mu);
    requests.push_back(request);
    auto it = routes.find(request.URL());
    if (it == routes.end()) return net::Response{404, "HTTP/1.1 404 Not Found", {}, "not here"};
    if (it->second.status == 0) return base::Fail(base::Error("connection refused").WithKind("transport"));
    return it->second;
  }
  void Serve(const std::string& url, int status, std::string body, std::string statusLine = "") {
    std::lock_guard lk(mu);
    if (statusLine.empty()) statusLine = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status");
    routes[url] = net::Response{status, statusLine, {}, std::move(body)};
  }
  std::vector<std::string> URLs() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.URL());
    return out;
  }

  std::mutex mu;
  std::map<std::string, net::Response> routes;  // status 0: transport error
  std::vector<net::Request> requests;
};

// Waits (in real time, up to a generous deadline) until `pred` holds; false on time-out.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(2)) {
    if (pred()) return true;
    cv.wait_for(lk, std::chrono::milliseconds(2));
  }
  return pred();
}

// Collects the standard log and the diagnostic log (at its most verbose) while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = base::log::Sink();
    base::log::SetSink(std::make_shared<Sink>(this));
    common::DiagnosticConfig config;
    config.level = common::verboseLogging;
    common::SetDiagnosticLogger(config, [this](std::string_view line) { Add(line); });
  }
  ~LogCapture() {
    base::log::SetSink(previous_);
    common::SetDiagnosticLogger(common::DiagnosticConfig{});
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  // Lines containing `text`.
  std::vector<std::string> Grep(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  struct Sink : base::LogSink {
    explicit Sink(LogCapture* c) : capture(c) {}
    base::Status Write(std::string_view line) override {
      capture->Add(line);
      return {};
    }
    LogCapture* capture;
  };
  void Add(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::shared_ptr<base::LogSink> previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace authtest
