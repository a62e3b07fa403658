#include "pluginhost/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pluginkit/logline.h"

namespace pluginhost {

LineReader::LineReader(int fd, size_t max) : fd_(fd), max_(max) { buf_.reserve(max); }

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
    size_t old = buf_.size();
    buf_.resize(max_);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, max_ - old);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = errno;
      n = 0;
    } else if (n == 0) {
      eof_ = true;
    }
    buf_.resize(old + static_cast<size_t>(n));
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

void ForwardStderr(int fd, base::LeveledLogger& log, const ByteSink& raw) {
  LineReader reader(fd);
  std::string line;
  bool more = false;
  bool continuation = false;  // the previous piece was the start of a line too long to parse
  for (;;) {
    switch (reader.Next(line, more)) {
      case LineReader::Outcome::kEof:
        return;
      case LineReader::Outcome::kError:
        log.Log(base::LogLevel::kError, "reading plugin stderr", {"error", std::strerror(reader.error())});
        return;
      case LineReader::Outcome::kLine:
        break;
    }
    if (raw) {
      raw(line);
      if (!more) raw("\n");
    }
    if (more || continuation) {
      // A piece of an over-long line cannot be a whole JSON entry: log it as it is.
      log.Log(base::LogLevel::kDebug, line);
      continuation = more;
      continue;
    }
    StderrEntry e = ClassifyStderrLine(line);
    log.Log(e.level, e.message, e.kvs);
  }
}

}  // namespace pluginhost
