// Test doubles for the metadata client: a dispatcher that answers from a script and records
// every request, and a standard-log sink that keeps the messages.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/http.h"

namespace instancemetadata::testing {

// Answers each request with the handler for its target (path), or 404.
class FakeDispatcher : public net::HTTPRequestDispatcher {
 public:
  using Handler = std::function<base::Result<net::Response>(const net::Request&)>;

  base::Result<net::Response> Do(const net::Request& request) override {
    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
      auto it = handlers_.find(request.target);
      if (it != handlers_.end()) h = it->second;
    }
    if (!h) return Reply(404, "Not Found", "");
    return h(request);
  }

  void On(const std::string& target, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[target] = std::move(h);
  }
  void Serve(const std::string& target, std::string body) {
    On(target, [body = std::move(body)](const net::Request&) { return Reply(200, "OK", body); });
  }
  void Status(const std::string& target, int status, std::string reason) {
    On(target, [status, reason = std::move(reason)](const net::Request&) { return Reply(status, reason, "oops"); });
  }
  void Refuse(const std::string& target) {
    On(target, [](const net::Request&) -> base::Result<net::Response> {
      return base::Fail(base::Error("connection refused").WithKind(std::string(net::kTransportError)));
    });
  }

  std::vector<net::Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

  static base::Result<net::Response> Reply(int status, const std::string& reason, std::string body) {
    net::Response r;
    r.status = status;
    r.status_line = "HTTP/1.1 " + std::to_string(status) + " " + reason;
    r.body = std::move(body);
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;  // guarded by mu_
  std::vector<net::Request> requests_;       // guarded by mu_
};

// Keeps the message part of each standard-log line (short prefix and line break removed).
class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    std::string_view msg = line.size() >= 20 ? line.substr(20) : line;
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    lines_.emplace_back(msg);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // Everything logged, one line after another.
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Installs a CaptureSink as the standard log for the scope.
struct ScopedCapture {
  ScopedCapture() : sink(std::make_shared<CaptureSink>()) {
    base::log::SetLongPrefix(false);
    base::log::SetSink(sink);
  }
  ~ScopedCapture() { base::log::SetSink(nullptr); }
  std::shared_ptr<CaptureSink> sink;
};

}  // namespace instancemetadata::testing
