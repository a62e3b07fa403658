#include "pluginhost/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/outside.h"
#include "pluginkit/logline.h"

namespace pluginhost {

LineReader::LineReader(int fd, size_t max, int stop, size_t budget)
    : fd_(fd), max_(max), stop_(stop), budget_(budget) {
  const int flags = ::fcntl(fd, F_GETFL);
  nonblocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
}

LineReader::Outcome LineReader::Next(std::string& line, bool& more) {
  for (;;) {
    std::string_view pending(buf_.data() + start_, buf_.size() - start_);
    auto nl = pending.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view l = pending.substr(0, nl);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line.assign(l);
      more = false;
      start_ += nl + 1;
      return Outcome::kLine;
    }
    if (pending.size() >= max_) {
      line.assign(pending.substr(0, max_));
      more = true;
      start_ += max_;
      return Outcome::kLine;
    }
    if (eof_ || error_ != 0) {
      if (!pending.empty()) {
        line.assign(pending);
        more = false;
        start_ = buf_.size();
        return Outcome::kLine;
      }
      return eof_ ? Outcome::kEof : Outcome::kError;
    }
    // Compact, then fill up to the buffer size.
    buf_.erase(0, start_);
    start_ = 0;
    // Over the budget, the rest waits in the pipe (its writer blocks) until the second is up.
    int pause_ms = -1;
    if (budget_ > 0) {
      const auto now = base::RealClock().Monotonic();
      if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        window_bytes_ = 0;
      } else if (window_bytes_ >= budget_ + max_) {
        pause_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(window_start_ + std::chrono::seconds(1) - now).count()) + 1;
      }
    }
    if (pause_ms >= 0 && nonblocking_) {
      resume_at_ = window_start_ + std::chrono::seconds(1);
      return Outcome::kWait;
    }
    resume_at_.reset();
    if (pause_ms >= 0) {
      pollfd stop{stop_, POLLIN, 0};
      int r = ::poll(&stop, stop_ >= 0 ? 1 : 0, pause_ms);
      if (r > 0) eof_ = true;
      continue;
    }
    if (stop_ >= 0 && !nonblocking_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      int r;
      do {
        r = ::poll(fds, 2, -1);
      } while (r < 0 && errno == EINTR);
      // After the stop only what the reader holds goes out: a writer that keeps writing
      // must not keep it reading.
      if (fds[1].revents != 0) {
        eof_ = true;
        continue;
      }
    }
    // Read through one scratch buffer of the thread, so that a quiet pipe costs no buffer.
    thread_local std::vector<char> scratch;
    if (scratch.size() < max_) scratch.resize(max_);
    ssize_t n;
    do {
      n = ::read(fd_, scratch.data(), max_ - buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // only a non-blocking descriptor
      if (buf_.empty()) buf_.shrink_to_fit();
      return Outcome::kWait;
    }
    if (n < 0) {
      error_ = errno;
    } else if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(scratch.data(), static_cast<size_t>(n));
      window_bytes_ += static_cast<size_t>(n);
    }
  }
}

StderrEntry ClassifyStderrLine(std::string_view line) {
  StderrEntry e;
  if (auto json = pluginkit::ParseJSONLine(line)) {
    auto level = pluginkit::ParseLevel(json->level);
    if (!level) {
      e.message = std::string(line);
      return e;
    }
    e.level = *level;
    e.message = std::move(json->message);
    for (auto& [k, v] : json->pairs) {
      e.kvs.push_back(std::move(k));
      e.kvs.push_back(std::move(v));
    }
    e.kvs.push_back("timestamp");
    e.kvs.push_back(std::move(json->timestamp));
    return e;
  }
  e.level = pluginkit::PlainLineLevel(line);
  e.message = std::string(line);
  return e;
}

LogRateLimiter::LogRateLimiter(StderrLimit limit, base::Clock& clock)
    : bucket_(std::make_shared<Bucket>(limit, clock)) {}

LogRateLimiter LogRateLimiter::Share() const { return LogRateLimiter(bucket_); }

bool LogRateLimiter::Allow(size_t bytes) {
  Bucket& b = *bucket_;
  std::lock_guard lk(b.mu);
  const auto now = b.clock.Monotonic();
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.last = now;
  b.tokens = std::min(b.limit.burst, b.tokens + elapsed * b.limit.per_second);
  const double cost = std::max<double>(1, static_cast<double>((bytes + 1023) / 1024));
  if (b.tokens >= cost) {
    b.tokens -= cost;
    return true;
  }
  ++dropped_;
  return false;
}

uint64_t LogRateLimiter::TakeDropped() { return std::exchange(dropped_, 0); }

namespace {

void NoteDropped(base::LeveledLogger& log, LogRateLimiter* limiter) {
  if (limiter == nullptr) return;
  if (uint64_t n = limiter->TakeDropped(); n > 0) {
    log.Log(base::LogLevel::kWarn, fmt::format("dropped {} standard-error lines of the plugin over its rate limit", n));
  }
}

}  // namespace

StderrForwarder::StderrForwarder(int fd, base::LeveledLogger& log, const ByteSink& raw, int stop,
                                 LogRateLimiter* limiter, size_t budget)
    : reader_(fd, kMaxLine, stop, budget), log_(log), raw_(raw), limiter_(limiter) {}

bool StderrForwarder::Pump() {
  std::string line;
  bool more = false;
  for (;;) {
    switch (reader_.Next(line, more)) {
      case LineReader::Outcome::kWait:
        return true;
      case LineReader::Outcome::kEof:
        NoteDropped(log_, limiter_);
        return false;
      case LineReader::Outcome::kError:
        NoteDropped(log_, limiter_);
        log_.Log(base::LogLevel::kError, "reading plugin stderr", {"error", std::strerror(reader_.error())});
        return false;
      case LineReader::Outcome::kLine:
        break;
    }
    if (raw_) {
      raw_(line);
      if (!more) raw_("\n");
    }
    const bool piece = more || continuation_;
    continuation_ = more;
    // A piece of an over-long line cannot be a whole JSON entry: it goes as it is, at debug.
    StderrEntry e = piece ? StderrEntry{base::LogLevel::kDebug, {}, {}} : ClassifyStderrLine(line);
    // Only what the logger would write is charged to the rate: lines below its threshold are
    // dropped by it anyway and must not use up the plugin's budget (nor count as dropped).
    if (!log_.Enabled(e.level)) continue;
    if (limiter_ != nullptr && !limiter_->Allow(line.size())) continue;
    NoteDropped(log_, limiter_);
    if (piece) {
      log_.Log(base::LogLevel::kDebug, base::EscapeControls(line));
      continue;
    }
    for (auto& kv : e.kvs) kv = base::EscapeControls(kv);
    log_.Log(e.level, base::EscapeControls(e.message), e.kvs);
  }
}

void ForwardStderr(int fd, base::LeveledLogger& log, const ByteSink& raw, int stop, LogRateLimiter* limiter,
                   size_t budget) {
  StderrForwarder forwarder(fd, log, raw, stop, limiter, budget);
  // A blocking descriptor is read until the stream ends; a non-blocking one is waited for here.
  while (forwarder.Pump()) {
    pollfd p{fd, POLLIN, 0};
    int ms = -1;
    if (auto at = forwarder.reader().resume_at()) {
      ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*at - base::RealClock().Monotonic()).count()));
    }
    // Paused for the budget, only time can help; otherwise the descriptor says when.
    (void)::poll(&p, ms < 0 ? 1 : 0, ms);
  }
}

}  // namespace pluginhost
