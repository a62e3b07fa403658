#include "pluginhost/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "pluginhost/loop.h"

namespace pluginhost {
namespace {

enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kPushPromise = 5,
  kContinuation = 9,
};
enum : uint8_t { kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20 };

}  // namespace

FrameChecker::FrameChecker(GuardLimits limits) : limits_(limits), tokens_(limits.control_burst) {}

std::optional<std::string> FrameChecker::Breach(std::string why) {
  breach_ = std::move(why);
  return breach_;
}

bool FrameChecker::TakeControlToken(Time now) {
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  if (now > refilled_) {
    const double secs = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(limits_.control_burst, tokens_ + secs * limits_.control_per_second);
    refilled_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::optional<std::string> FrameChecker::StartFrame(Time now) {
  length_ = (uint32_t{header_[0]} << 16) | (uint32_t{header_[1]} << 8) | header_[2];
  type_ = header_[3];
  flags_ = header_[4];
  stream_ = ((uint32_t{header_[5]} << 24) | (uint32_t{header_[6]} << 16) | (uint32_t{header_[7]} << 8) | header_[8]) &
            0x7fffffffu;
  left_ = length_;
  pad_ = 0;
  if (in_block_ && (type_ != kContinuation || stream_ != block_stream_)) return Breach("header block interrupted");
  const bool carries_messages = type_ == kData && length_ > 0;
  if (!carries_messages && !TakeControlToken(now)) return Breach("control frame flood");
  switch (type_) {
    case kData:
      if (stream_ == 0) return Breach("DATA frame on stream 0");
      phase_ = (flags_ & kPadded) != 0 ? Phase::kPadLength : Phase::kData;
      body_left_ = length_;
      break;
    case kHeaders:
      if (stream_ == 0) return Breach("HEADERS frame on stream 0");
      in_block_ = true;
      block_stream_ = stream_;
      block_ends_stream_ = (flags_ & kEndStream) != 0;
      block_bytes_ = 0;
      block_headers_ = 0;
      hpack_ = Hpack::kStart;
      strings_left_ = 0;
      priority_left_ = (flags_ & kPriorityFlag) != 0 ? 5 : 0;
      phase_ = (flags_ & kPadded) != 0 ? Phase::kPadLength : priority_left_ > 0 ? Phase::kPriority : Phase::kFragment;
      body_left_ = length_;
      if (phase_ == Phase::kPriority && length_ < 5) return Breach("short HEADERS frame");
      if (phase_ == Phase::kPriority) body_left_ = length_ - 5;
      break;
    case kContinuation:
      if (!in_block_) return Breach("CONTINUATION frame outside a header block");
      phase_ = Phase::kFragment;
      body_left_ = length_;
      break;
    case kPushPromise:
      return Breach("server push");
    default:
      if (length_ > limits_.max_control_frame_bytes) return Breach(fmt::format("control frame of {} bytes", length_));
      phase_ = Phase::kSkip;
      break;
  }
  if (length_ == 0) return EndFrame();
  return std::nullopt;
}

std::optional<std::string> FrameChecker::EndFrame() {
  if (type_ == kHeaders || type_ == kContinuation) {
    if ((flags_ & kEndHeaders) != 0) {
      if (hpack_ != Hpack::kStart) return Breach("header block ends inside a header");
      in_block_ = false;
      if (block_ends_stream_) messages_.erase(block_stream_);
    }
  } else if ((type_ == kData && (flags_ & kEndStream) != 0) || type_ == kRstStream) {
    messages_.erase(stream_);
  }
  phase_ = Phase::kHeader;
  header_have_ = 0;
  return std::nullopt;
}

std::optional<std::string> FrameChecker::DataBytes(const uint8_t* p, size_t n) {
  auto it = messages_.find(stream_);
  if (it == messages_.end()) {
    if (messages_.size() >= limits_.max_streams) return Breach("too many streams");
    it = messages_.emplace(stream_, Message{}).first;
  }
  Message& m = it->second;
  while (n > 0) {
    if (m.have < 5) {
      m.prefix[m.have++] = *p++;
      --n;
      if (m.have < 5) continue;
      if ((m.prefix[0] & 1) != 0) return Breach("compressed message");
      if (m.prefix[0] != 0) return Breach("bad message flags");
      const uint32_t len = (uint32_t{m.prefix[1]} << 24) | (uint32_t{m.prefix[2]} << 16) |
                           (uint32_t{m.prefix[3]} << 8) | m.prefix[4];
      if (len > limits_.max_message_bytes) {
        return Breach(fmt::format("declared message of {} bytes over the limit of {}", len, limits_.max_message_bytes));
      }
      m.remaining = len;
      if (len == 0) m.have = 0;
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, m.remaining));
    p += take;
    n -= take;
    m.remaining -= take;
    if (m.remaining == 0) m.have = 0;
  }
  return std::nullopt;
}

std::optional<std::string> FrameChecker::HpackBytes(const uint8_t* p, size_t n) {
  // The bytes within the cap are walked first, so the first bound the stream breaks is the
  // one reported, whatever the reads' sizes.
  const size_t room = limits_.max_header_block_bytes - block_bytes_;
  const bool over = n > room;
  if (over) n = room;
  block_bytes_ += n;
  auto string_done = [&] { hpack_ = --strings_left_ > 0 ? Hpack::kStrLen : Hpack::kStart; };
  // Starts an integer whose prefix was all ones: its continuation bytes follow.
  auto start_int = [&](uint64_t prefix, bool strlen) {
    hpack_ = Hpack::kInt;
    int_bytes_ = 0;
    int_value_ = prefix;
    int_is_strlen_ = strlen;
  };
  auto count_header = [&]() { return ++block_headers_ <= limits_.max_headers; };
  const uint8_t* end = p + n;
  while (p < end) {
    switch (hpack_) {
      case Hpack::kStart: {
        const uint8_t b = *p++;
        if ((b & 0x80) != 0) {  // indexed field
          if (!count_header()) return Breach("too many headers");
          strings_left_ = 0;
          if ((b & 0x7f) == 0x7f) start_int(0x7f, false);
        } else if ((b & 0xc0) == 0x40) {  // literal, incremental indexing
          if (!count_header()) return Breach("too many headers");
          strings_left_ = (b & 0x3f) == 0 ? 2 : 1;
          if ((b & 0x3f) == 0x3f) {
            start_int(0x3f, false);
          } else {
            hpack_ = Hpack::kStrLen;
          }
        } else if ((b & 0xe0) == 0x20) {  // dynamic table size update
          strings_left_ = 0;
          if ((b & 0x1f) == 0x1f) start_int(0x1f, false);
        } else {  // literal without indexing, or never indexed
          if (!count_header()) return Breach("too many headers");
          strings_left_ = (b & 0x0f) == 0 ? 2 : 1;
          if ((b & 0x0f) == 0x0f) {
            start_int(0x0f, false);
          } else {
            hpack_ = Hpack::kStrLen;
          }
        }
        break;
      }
      case Hpack::kInt: {
        const uint8_t b = *p++;
        if (++int_bytes_ > 4) return Breach("HPACK integer too long");
        int_value_ += uint64_t{b & 0x7fu} << (7 * (int_bytes_ - 1));
        if ((b & 0x80) != 0) break;
        if (int_is_strlen_) {
          str_left_ = int_value_;
          if (str_left_ > limits_.max_header_block_bytes) return Breach("header string too long");
          if (str_left_ == 0) {
            string_done();
          } else {
            hpack_ = Hpack::kStr;
          }
        } else {
          hpack_ = strings_left_ > 0 ? Hpack::kStrLen : Hpack::kStart;
        }
        break;
      }
      case Hpack::kStrLen: {
        const uint8_t b = *p++;
        if ((b & 0x7f) == 0x7f) {
          start_int(0x7f, true);
        } else {
          str_left_ = b & 0x7fu;
          if (str_left_ == 0) {
            string_done();
          } else {
            hpack_ = Hpack::kStr;
          }
        }
        break;
      }
      case Hpack::kStr: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(end - p), str_left_));
        p += take;
        str_left_ -= take;
        if (str_left_ == 0) string_done();
        break;
      }
    }
  }
  if (over) return Breach(fmt::format("header block over {} bytes", limits_.max_header_block_bytes));
  return std::nullopt;
}

std::optional<std::string> FrameChecker::Feed(std::string_view bytes, Time now) {
  if (breach_) return breach_;
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    switch (phase_) {
      case Phase::kHeader: {
        const size_t take = std::min<size_t>(9 - header_have_, static_cast<size_t>(end - p));
        std::copy(p, p + take, header_ + header_have_);
        header_have_ += take;
        p += take;
        if (header_have_ == 9) {
          if (auto b = StartFrame(now)) return b;
        }
        break;
      }
      case Phase::kPadLength: {
        pad_ = *p++;
        --left_;
        body_left_ = left_;
        if (pad_ > left_) return Breach("padding longer than the frame");
        if (priority_left_ > 0) {
          if (left_ - pad_ < 5) return Breach("short HEADERS frame");
          phase_ = Phase::kPriority;
          body_left_ = left_ - 5;
        } else {
          phase_ = type_ == kData ? Phase::kData : Phase::kFragment;
        }
        body_left_ -= pad_;
        if (left_ == 0) {
          if (auto b = EndFrame()) return b;
        }
        break;
      }
      case Phase::kPriority: {
        const size_t take = std::min<size_t>(priority_left_, static_cast<size_t>(end - p));
        p += take;
        left_ -= static_cast<uint32_t>(take);
        priority_left_ -= static_cast<uint32_t>(take);
        if (priority_left_ == 0) phase_ = Phase::kFragment;
        if (left_ == 0) {
          if (auto b = EndFrame()) return b;
        }
        break;
      }
      case Phase::kData:
      case Phase::kFragment: {
        const size_t take = std::min<size_t>(body_left_, static_cast<size_t>(end - p));
        if (take > 0) {
          auto b = phase_ == Phase::kData ? DataBytes(p, take) : HpackBytes(p, take);
          if (b) return b;
        }
        p += take;
        left_ -= static_cast<uint32_t>(take);
        body_left_ -= static_cast<uint32_t>(take);
        if (body_left_ == 0) phase_ = Phase::kSkip;  // the padding, if any
        if (left_ == 0) {
          if (auto b = EndFrame()) return b;
        }
        break;
      }
      case Phase::kSkip: {
        const size_t take = std::min<size_t>(left_, static_cast<size_t>(end - p));
        p += take;
        left_ -= static_cast<uint32_t>(take);
        if (left_ == 0) {
          if (auto b = EndFrame()) return b;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

namespace {

// One guarded connection: the plugin's socket, the library's end of the pair, and what waits
// to go each way.
struct Guarded final : Watch {
  int plugin = -1;
  int lib = -1;
  GuardLimits limits;
  FrameChecker checker;
  std::function<void(std::string_view)> on_close;
  std::string to_plugin, to_lib;
  bool plugin_eof = false, lib_eof = false;
  std::chrono::steady_clock::time_point stalled_since{};
  bool closed = false;

  Guarded(int p, int l, const GuardLimits& lim, std::function<void(std::string_view)> cb)
      : plugin(p), lib(l), limits(lim), checker(lim), on_close(std::move(cb)) {}

  void Close(std::optional<std::string_view> why) {
    if (closed) return;
    closed = true;
    ::close(plugin);
    ::close(lib);
    to_plugin.clear();
    to_plugin.shrink_to_fit();
    to_lib.clear();
    to_lib.shrink_to_fit();
    if (why && on_close) on_close(*why);
  }

  size_t Arm(pollfd* fds, Time now, Time& wake) override;
  bool Serve(const pollfd* fds, Time now) override;
};

// Moves what `out` holds to `fd`; false when the peer is gone.
bool Flush(int fd, std::string& out) {
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Reads what the poll found for one connection, checks what came from the plugin, and
// passes it on.
void Service(Guarded& g, const pollfd& pp, const pollfd& lp, std::vector<char>& buf,
             std::chrono::steady_clock::time_point now) {
  if (pp.revents != 0 && (pp.events & POLLIN) != 0) {
    const size_t room = std::min(buf.size(), g.limits.buffer_bytes - g.to_lib.size());
    ssize_t n = ::recv(g.plugin, buf.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      if (auto why = g.checker.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), now)) {
        g.Close(*why);
        return;
      }
      g.to_lib.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      g.plugin_eof = true;
    }
  }
  if (lp.revents != 0 && (lp.events & POLLIN) != 0) {
    const size_t room = std::min(buf.size(), g.limits.buffer_bytes - g.to_plugin.size());
    ssize_t n = ::recv(g.lib, buf.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      if (g.to_plugin.empty()) g.stalled_since = now;
      g.to_plugin.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      g.lib_eof = true;
    }
  }
  if (!g.to_lib.empty() && !Flush(g.lib, g.to_lib)) {
    g.Close(std::nullopt);
    return;
  }
  if (!g.to_plugin.empty()) {
    const size_t before = g.to_plugin.size();
    if (!Flush(g.plugin, g.to_plugin)) {
      g.Close(std::nullopt);
      return;
    }
    if (g.to_plugin.size() < before) g.stalled_since = now;
  }
  if ((g.plugin_eof && g.to_lib.empty()) || (g.lib_eof && g.to_plugin.empty())) {
    g.Close(std::nullopt);
    return;
  }
  if (!g.to_plugin.empty() && now - g.stalled_since >= g.limits.write_stall) {
    g.Close(fmt::format("the plugin read nothing for {} ms", g.limits.write_stall.count()));
  }
}

size_t Guarded::Arm(pollfd* fds, Time, Time& wake) {
  short pe = 0, le = 0;
  if (!plugin_eof && to_lib.size() < limits.buffer_bytes) pe |= POLLIN;
  if (!to_plugin.empty()) pe |= POLLOUT;
  if (!lib_eof && to_plugin.size() < limits.buffer_bytes) le |= POLLIN;
  if (!to_lib.empty()) le |= POLLOUT;
  // A descriptor we want nothing from is left out, so a hang-up on it cannot spin the loop.
  fds[0] = pollfd{pe != 0 ? plugin : -1, pe, 0};
  fds[1] = pollfd{le != 0 ? lib : -1, le, 0};
  if (!to_plugin.empty()) wake = std::min(wake, stalled_since + limits.write_stall);
  return 2;
}

bool Guarded::Serve(const pollfd* fds, Time now) {
  // One buffer for every connection: they are all served on the loop's one thread.
  static std::vector<char> buf(64 * 1024);
  Service(*this, fds[0], fds[1], buf, now);
  return !closed;
}

}  // namespace

base::Result<int> GuardConnection(int plugin_fd, const GuardLimits& limits,
                                  std::function<void(std::string_view why)> on_close) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    int e = errno;
    ::close(plugin_fd);
    return base::Fail(base::Error(fmt::format("guard: socketpair: {}", std::strerror(e)), e));
  }
  int flags = ::fcntl(plugin_fd, F_GETFL);
  if (flags >= 0) ::fcntl(plugin_fd, F_SETFL, flags | O_NONBLOCK);
  WatchOnLoop(std::make_unique<Guarded>(plugin_fd, sv[0], limits, std::move(on_close)));
  return sv[1];
}

}  // namespace pluginhost
