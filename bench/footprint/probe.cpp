// Timings of bench/footprint/peers.sh that a shell cannot take to the millisecond.
//
//   footprint_probe relaunch PID [timeout_s]
//     Sends SIGKILL to PID and waits for a new process of the same program with the same
//     parent (its supervisor launching it again). Prints "kill_to_exit_ms kill_to_new_ms
//     new_pid". The new process is seen through the kernel's process-event connector (the
//     time of its exec as the kernel recorded it); without that connector (not root), or
//     when it dropped events on a busy machine, by polling the parent's children every 200 µs.
//   footprint_probe stop SIGNAL PID PLUGIN_PID... [-- timeout_s]
//     Sends SIGNAL (a number) to PID and waits until every PLUGIN_PID has exited. Prints the
//     milliseconds from the signal to the last exit.
// Exit status 1 when the wait ran out, 2 on bad usage.
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string Exe(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

// A whole /proc file, read with plain reads: the process may be gone by the time it is read
// (an empty text then).
std::string ReadProc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

pid_t Parent(pid_t pid) {
  const std::string s = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The kernel's process events (fork, exec, exit), or -1 when they cannot be had.
int OpenProcEvents() {
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = static_cast<__u32>(::getpid());
  // Every process event of the machine arrives here; a busy machine fills a small buffer.
  const int size = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A netlink header, a connector message and the listen operation, back to back.
  alignas(nlmsghdr) char req[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* hdr = reinterpret_cast<nlmsghdr*>(req);
  hdr->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  hdr->nlmsg_type = NLMSG_DONE;
  hdr->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* msg = static_cast<cn_msg*>(NLMSG_DATA(hdr));
  msg->id.idx = CN_IDX_PROC;
  msg->id.val = CN_VAL_PROC;
  msg->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(msg->data, &op, sizeof op);
  if (::send(fd, req, hdr->nlmsg_len, 0) != static_cast<ssize_t>(hdr->nlmsg_len)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Exec events from the connector: pid and the kernel's time stamp (CLOCK_MONOTONIC, ns).
// `lost` is set when the buffer overflowed and events were dropped.
std::vector<std::pair<pid_t, int64_t>> ReadExecs(int fd, bool& lost) {
  std::vector<std::pair<pid_t, int64_t>> out;
  alignas(nlmsghdr) char buf[8192];
  while (true) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && errno == ENOBUFS) {
      lost = true;
      continue;
    }
    if (got <= 0) break;
    int n = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      auto* msg = static_cast<cn_msg*>(NLMSG_DATA(h));
      auto* ev = reinterpret_cast<proc_event*>(msg->data);
      if (ev->what == proc_event::PROC_EVENT_EXEC) {
        out.emplace_back(ev->event_data.exec.process_pid, static_cast<int64_t>(ev->timestamp_ns));
      }
    }
  }
  return out;
}

// Children of `parent` (over all its threads) running `exe`, other than `old`.
std::optional<pid_t> NewChild(pid_t parent, pid_t old, const std::string& exe) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::istringstream f(ReadProc((t.path() / "children").string()));
    pid_t c;
    while (f >> c) {
      if (c != old && Exe(c) == exe) return c;
    }
  }
  return std::nullopt;
}

int Relaunch(pid_t old, double timeout_s) {
  const std::string exe = Exe(old);
  const pid_t parent = Parent(old);
  const int pidfd = PidfdOpen(old);
  if (exe.empty() || parent <= 1 || pidfd < 0) {
    std::fprintf(stderr, "footprint_probe: no process %d to kill\n", old);
    return 2;
  }
  const int events = OpenProcEvents();
  const int64_t t0 = MonoNs();
  const int64_t deadline = t0 + static_cast<int64_t>(timeout_s * 1e9);
  if (::kill(old, SIGKILL) != 0) return 2;
  int64_t exited = -1;
  int64_t seen = -1;
  pid_t fresh = -1;
  bool lost = false;  // events were dropped: look at the parent's children instead
  while (seen < 0 && MonoNs() < deadline) {
    const bool listen = events >= 0 && !lost;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {events, POLLIN, 0}};
    (void)::poll(fds, listen ? 2 : 1, listen ? 100 : 0);
    if (exited < 0 && (fds[0].revents & POLLIN)) exited = MonoNs();
    if (listen) {
      for (auto [pid, at] : ReadExecs(events, lost)) {
        if (pid != old && Parent(pid) == parent && Exe(pid) == exe) {
          seen = at;
          fresh = pid;
        }
      }
    }
    if (seen >= 0 || listen) continue;
    if (auto c = NewChild(parent, old, exe)) {
      seen = MonoNs();
      fresh = *c;
    } else {
      ::usleep(200);
    }
  }
  if (seen < 0) {
    std::fprintf(stderr, "footprint_probe: no new process of %s within %.0f s\n", exe.c_str(), timeout_s);
    return 1;
  }
  if (exited < 0) exited = seen;  // the exit and the relaunch came in one wake-up
  std::printf("%.3f %.3f %d\n", (exited - t0) / 1e6, (seen - t0) / 1e6, fresh);
  return 0;
}

int Stop(int sig, pid_t target, const std::vector<pid_t>& plugins, double timeout_s) {
  std::vector<pollfd> fds;
  for (pid_t p : plugins) {
    const int fd = PidfdOpen(p);
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  const int64_t t0 = MonoNs();
  const int64_t deadline = t0 + static_cast<int64_t>(timeout_s * 1e9);
  if (::kill(target, sig) != 0) return 2;
  size_t left = fds.size();
  int64_t last = t0;
  while (left > 0) {
    const int64_t now = MonoNs();
    if (now >= deadline) {
      std::fprintf(stderr, "footprint_probe: %zu plugin(s) still running after %.0f s\n", left, timeout_s);
      return 1;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>((deadline - now) / 1000000) + 1) <= 0) continue;
    last = MonoNs();
    for (auto& f : fds) {
      if (f.fd >= 0 && (f.revents & POLLIN)) {
        ::close(f.fd);
        f.fd = -1;
        --left;
      }
    }
  }
  std::printf("%.3f\n", (last - t0) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "relaunch" && argc >= 3) return Relaunch(std::atoi(argv[2]), argc > 3 ? std::atof(argv[3]) : 30);
  if (cmd == "stop" && argc >= 4) {
    std::vector<pid_t> plugins;
    double timeout = 60;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--") == 0 && i + 1 < argc) {
        timeout = std::atof(argv[i + 1]);
        break;
      }
      plugins.push_back(std::atoi(argv[i]));
    }
    return Stop(std::atoi(argv[2]), std::atoi(argv[3]), plugins, timeout);
  }
  std::fprintf(stderr, "usage: footprint_probe relaunch PID [timeout_s] | stop SIGNAL PID PLUGIN_PID... [-- timeout_s]\n");
  return 2;
}
