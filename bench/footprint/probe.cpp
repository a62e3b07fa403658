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
//   footprint_probe pages PID [COMPANION_PID...]
//     PID's mappings, one a line: "START END PERM SIZE_KB RSS_KB USS_KB ALONE_KB PATH" (PATH
//     empty for anonymous memory). USS: resident pages no other process maps (the kernel's map
//     count of the page is 1). ALONE: resident pages none of the companions maps (the plugins
//     of an agent), whatever other processes of the machine map: the USS it would have if it
//     ran alone with them. Processes such as a second agent, a test or a bench's floor share
//     library pages with it and lower its USS; ALONE does not depend on them. Needs root (the
//     pages' frame numbers and map counts).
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
#include <unordered_map>
#include <unordered_set>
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

struct Mapping {
  uint64_t start = 0, end = 0;
  std::string perm, path;
  std::vector<uint64_t> frames;  // frame numbers of the resident pages
};

// The mappings of `pid` with the frames of their resident pages (from /proc/PID/pagemap: bit 63
// present, bits 0-54 the frame number, which only root sees).
std::vector<Mapping> Mappings(pid_t pid) {
  std::vector<Mapping> out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream maps(ReadProc(dir + "/maps"));
  const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return out;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::string line;
  std::vector<uint64_t> entries;
  while (std::getline(maps, line)) {
    std::istringstream f(line);
    std::string range, offset, dev, inode;
    Mapping m;
    f >> range >> m.perm >> offset >> dev >> inode;
    std::getline(f >> std::ws, m.path);
    const auto dash = range.find('-');
    m.start = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (m.path != "[vsyscall]") {
      entries.assign((m.end - m.start) / page, 0);
      const ssize_t got = ::pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(m.start / page * 8));
      for (ssize_t i = 0; i < got / 8; ++i) {
        if (entries[i] >> 63) m.frames.push_back(entries[i] & ((uint64_t{1} << 55) - 1));
      }
    }
    out.push_back(std::move(m));
  }
  ::close(pagemap);
  return out;
}

int Pages(pid_t pid, const std::vector<pid_t>& companions) {
  const std::vector<Mapping> mine = Mappings(pid);
  if (mine.empty()) {
    std::fprintf(stderr, "footprint_probe: cannot read the pages of %d (root needed)\n", pid);
    return 2;
  }
  std::unordered_set<uint64_t> theirs;
  for (pid_t c : companions) {
    for (const Mapping& m : Mappings(c)) theirs.insert(m.frames.begin(), m.frames.end());
  }
  std::unordered_map<uint64_t, int> in_self;  // a frame mapped twice by the process itself
  for (const Mapping& m : mine) {
    for (uint64_t f : m.frames) ++in_self[f];
  }
  const int counts = ::open("/proc/kpagecount", O_RDONLY | O_CLOEXEC);
  if (counts < 0) {
    std::fprintf(stderr, "footprint_probe: cannot read /proc/kpagecount (root needed)\n");
    return 2;
  }
  const uint64_t kb = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  for (const Mapping& m : mine) {
    uint64_t uss = 0, alone = 0;
    for (uint64_t f : m.frames) {
      uint64_t n = 0;
      if (::pread(counts, &n, sizeof n, static_cast<off_t>(f * 8)) != sizeof n) n = 0;
      if (n == 1) uss += kb;
      if (!theirs.contains(f) && in_self[f] == 1) alone += kb;
    }
    std::printf("%lx %lx %s %lu %lu %lu %lu %s\n", static_cast<unsigned long>(m.start), static_cast<unsigned long>(m.end),
                m.perm.c_str(), static_cast<unsigned long>((m.end - m.start) / 1024),
                static_cast<unsigned long>(m.frames.size() * kb), static_cast<unsigned long>(uss),
                static_cast<unsigned long>(alone), m.path.c_str());
  }
  ::close(counts);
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
  if (cmd == "pages" && argc >= 3) {
    std::vector<pid_t> companions;
    for (int i = 3; i < argc; ++i) companions.push_back(std::atoi(argv[i]));
    return Pages(std::atoi(argv[2]), companions);
  }
  std::fprintf(stderr,
               "usage: footprint_probe relaunch PID [timeout_s] | stop SIGNAL PID PLUGIN_PID... [-- timeout_s] | "
               "pages PID [COMPANION_PID...]\n");
  return 2;
}
