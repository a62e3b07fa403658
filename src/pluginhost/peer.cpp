#include "pluginhost/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"

namespace pluginhost {
namespace {

bool ParseUnsigned(const std::string& text, unsigned long long& out) {
  // 20 digits are enough for the largest 64-bit value; a larger number of that length is caught by
  // errno. strtoull itself would take a sign and wrap "-1" to a huge value, hence the test of the
  // first character below.
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size() && text[0] != '-' && text[0] != '+';
}

// The kernel's own text of an address in its socket table: the raw 32-bit words in hex as the
// host stores them, a colon, the port in hex.
std::string TableAddress(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    return fmt::format("{:08X}:{:04X}", sa.sin_addr.s_addr, ntohs(sa.sin_port));
  }
  const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
  uint32_t w[4];
  std::memcpy(w, &sa.sin6_addr, sizeof w);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], ntohs(sa.sin6_port));
}

// The same IPv4 address as a dual-stack IPv6 socket sees it (::ffff:a.b.c.d).
sockaddr_storage Mapped(const sockaddr_storage& ss) {
  // Zeroed first, because the ten bytes before the ff ff marker must be 0 for a mapped address.
  sockaddr_storage out{};
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(ss);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return out;
}

// The owner uid of the table entry whose local end is `local` and remote end `remote`.
std::optional<uid_t> TableOwner(const std::string& table, const std::string& local, const std::string& remote) {
  std::string text;
  if (!ReadProcFile(table, text, 16u << 20)) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues, timer, retr, uid;
    // The uid is the eighth blank-separated column; the seven before it are read only to get there
    // or to compare the two ends. Shorter lines are skipped.
    if (!(f >> sl >> l >> r >> st >> queues >> timer >> retr >> uid)) continue;
    unsigned long long v = 0;
    if (l == local && r == remote && ParseUnsigned(uid, v)) return static_cast<uid_t>(v);
  }
  return std::nullopt;
}

// Looks for the server's row, not our own: with the agent on port 50000 and the plugin on 8080,
// the row wanted has 8080 as local and 50000 as remote end. The same connection seen from the
// agent has them swapped and carries the agent's uid.
base::Status CheckTCPPeer(int fd, const PeerRule& rule) {
  sockaddr_storage server{}, client{};
  socklen_t sl = sizeof server, cl = sizeof client;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &sl) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &cl) != 0) {
    return base::Fail(base::Errorf("plugin connection: cannot read its addresses: {}", base::ErrnoText(errno)));
  }
  // The server's end of this very connection carries the uid of the listener that accepted it.
  std::optional<uid_t> owner;
  if (server.ss_family == AF_INET) {
    owner = TableOwner(rule.proc_root + "/net/tcp", TableAddress(server), TableAddress(client));
    // An IPv6 listener that also accepts IPv4 has its connections listed in tcp6 under mapped
    // addresses, so a miss in tcp is not final.
    if (!owner) {
      owner = TableOwner(rule.proc_root + "/net/tcp6", TableAddress(Mapped(server)), TableAddress(Mapped(client)));
    }
  } else {
    owner = TableOwner(rule.proc_root + "/net/tcp6", TableAddress(server), TableAddress(client));
  }
  if (!owner) return base::Fail("plugin connection: its listener is not in the socket table");
  if (*owner != rule.uid) {
    return base::Fail(base::Errorf("plugin address is served by uid {}, not by the plugin's user (uid {})", *owner,
                                   rule.uid));
  }
  return {};
}

}  // namespace

// True only says that the file was opened: a read error ends the loop like end of file, so callers
// must cope with empty or cut text. The cap is tested before each read, so the result can pass it
// by up to 4095 bytes.
bool ReadProcFile(const std::string& path, std::string& out, size_t cap) {
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::optional<ProcessIdentity> ReadProcessIdentity(const std::string& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = fmt::format("{}/{}", proc_root, pid);
  std::string stat, status;
  if (!ReadProcFile(dir + "/stat", stat) || !ReadProcFile(dir + "/status", status)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the fields after the
  // last ')' start with the third.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream f(stat.substr(close + 1));
  std::vector<std::string> fields;
  // fields[0] is field 3 of the stat line, so fields[n] is field n + 3: the parent is fields[1],
  // the group fields[2], and the start time, field 22, is fields[19].
  for (std::string t; fields.size() < 20 && f >> t;) fields.push_back(t);
  if (fields.size() < 20) return std::nullopt;
  ProcessIdentity id;
  unsigned long long ppid = 0, pgrp = 0;
  if (!ParseUnsigned(fields[1], ppid) || !ParseUnsigned(fields[2], pgrp) ||
      !ParseUnsigned(fields[19], id.start_time)) {
    return std::nullopt;
  }
  id.ppid = static_cast<pid_t>(ppid);
  id.pgrp = static_cast<pid_t>(pgrp);
  id.state = fields[0].size() == 1 ? fields[0][0] : '?';
  // The leading newline ties the match to the start of a line. The first number after it is the
  // real uid; the effective one comes next.
  auto pos = status.find("\nUid:");
  if (pos == std::string::npos) return std::nullopt;
  std::istringstream u(status.substr(pos + 5));
  std::string real;
  unsigned long long uid = 0;
  if (!(u >> real) || !ParseUnsigned(real, uid)) return std::nullopt;
  id.uid = static_cast<uid_t>(uid);
  return id;
}

bool IsSelfOrDescendant(const std::string& proc_root, pid_t pid, pid_t ancestor) {
  // Init is an ancestor of nearly everything, so accepting 1 would prove nothing; this also turns
  // away the -1 of a rule without a process.
  if (ancestor <= 1) return false;
  // The step limit ends the walk even if the parent links read from the table form a loop.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    auto id = ReadProcessIdentity(proc_root, pid);
    if (!id) return false;
    pid = id->ppid;
  }
  return false;
}

bool RecordedProcessRunsCommand(const std::string& proc_root, const RecordedProcess& recorded,
                                const std::optional<Command>& cmd) {
  if (recorded.pid <= 1) return false;
  auto before = ReadProcessIdentity(proc_root, recorded.pid);
  if (!before) return false;
  if (recorded.start_time && *recorded.start_time != before->start_time) return false;
  if (recorded.uid && *recorded.uid != before->uid) return false;
  // Without a command, the start time and uid above are all there is to compare.
  if (!cmd) return true;
  std::string raw;
  if (!ReadProcFile(fmt::format("{}/{}/cmdline", proc_root, recorded.pid), raw, 1 << 20)) return false;
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::vector<std::string> argv;
  size_t start = 0;
  // Using <= keeps an empty last argument: "a\0\0" loses its final NUL above and splits into "a"
  // and "".
  while (start <= raw.size() && !raw.empty()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (argv.empty() || argv != cmd->Argv()) return false;
  // The command line was read from the process seen first, not a successor of its pid.
  auto after = ReadProcessIdentity(proc_root, recorded.pid);
  return after && after->start_time == before->start_time;
}

base::Status CheckPeer(int fd, const std::string& network, const PeerRule& rule) {
  if (network == "tcp") return CheckTCPPeer(fd, rule);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::Errorf("plugin socket: cannot read its peer: {}", base::ErrnoText(errno)));
  }
  // The kernel names the process that set up the listener: it must be the plugin's own (or one
  // it started, or one of its process group), not merely any process of the plugin's user,
  // which for a plugin run as root would be any root process.
  if (cred.pid > 0 && IsSelfOrDescendant(rule.proc_root, cred.pid, rule.process)) return {};
  if (auto id = cred.pid > 0 ? ReadProcessIdentity(rule.proc_root, cred.pid) : std::nullopt;
      id && rule.process > 1 && id->pgrp == rule.process && !id->Ended()) {
    return {};
  }
  return base::Fail(base::Errorf(
      "plugin socket is served by pid {} (uid {}), which is neither the plugin's process nor one it started", cred.pid,
      cred.uid));
}

}  // namespace pluginhost
