// Proving a process's identity and a listener's owner, against real processes and sockets
// (the tests run as root; "nobody" is the other user).
#include "pluginhost/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace pluginhost {
namespace {

uid_t Nobody() {
  struct passwd* pw = ::getpwnam("nobody");
  // The fallback keeps the tests usable without a passwd entry; it is the same number that
  // Listener passes to setgid.
  return pw != nullptr ? pw->pw_uid : 65534;
}

// A child that waits to be killed, started with `argv`.
struct Child {
  pid_t pid = -1;
  // The parent returns right after the fork, while the child may still carry the test's own
  // command line. Callers that compare command lines therefore go through WaitExec first.
  explicit Child(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      // execv wants a null-terminated array of pointers. These point into argv's strings, which
      // stay alive in the child's copy of memory until the exec replaces it.
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  // SIGKILL cannot be ignored, so the wait that follows ends, and it reaps the child so that no
  // zombie stays in /proc.
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Waits until /proc shows `pid` running `argv0` (after its exec).
bool WaitExec(pid_t pid, const std::vector<std::string>& argv) {
  // 6000 rounds of 5 ms give the child about 30 seconds before the wait gives up.
  for (int i = 0; i < 6000; ++i) {
    // Start time and uid are left empty, so the match rests on the pid and its command line.
    if (RecordedProcessRunsCommand("/proc", RecordedProcess{pid, {}, {}}, Command{argv[0], argv, {}, true})) return true;
    ::usleep(5000);
  }
  return false;
}

TEST(ProcessIdentity, ReadsStartTimeUidAndParent) {
  Child c({"/bin/sleep", "1000"});
  ASSERT_TRUE(WaitExec(c.pid, {"/bin/sleep", "1000"}));
  auto id = ReadProcessIdentity("/proc", c.pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->ppid, ::getpid());
  EXPECT_EQ(id->uid, 0u);
  auto self = ReadProcessIdentity("/proc", ::getpid());
  ASSERT_TRUE(self.has_value());
  // Equality is allowed because both processes may start within the same unit of the recorded
  // time.
  EXPECT_GE(id->start_time, self->start_time);  // started after this test process
  // The relation has a direction: the child descends from this process, but not the other way
  // round.
  EXPECT_TRUE(IsSelfOrDescendant("/proc", c.pid, ::getpid()));
  EXPECT_FALSE(IsSelfOrDescendant("/proc", ::getpid(), c.pid));
  EXPECT_FALSE(ReadProcessIdentity("/proc", 0).has_value());
}

// A record names its process only together with the command line, the start time and the uid.
TEST(RecordedProcess, EveryKnownFactMustMatch) {
  // Both children run /bin/sleep and differ only in the argument, so a match on the program path
  // alone would wrongly accept the second.
  const std::vector<std::string> plugin = {"/bin/sleep", "1000"};
  // Another process of the same program (as every sudo process runs /usr/bin/sudo).
  const std::vector<std::string> other = {"/bin/sleep", "2000"};
  Child p(plugin), o(other);
  ASSERT_TRUE(WaitExec(p.pid, plugin));
  ASSERT_TRUE(WaitExec(o.pid, other));
  const auto id = ReadProcessIdentity("/proc", p.pid).value();
  const Command cmd{plugin[0], plugin, {}, true};
  struct Case {
    const char* what;
    RecordedProcess rec;
    bool want;
  };
  // Empty fields are unknown and are not compared, while a known one that differs refuses the
  // match even if the command line fits: start_time + 1 stands for a later process under the same
  // pid.
  const std::vector<Case> cases = {
      {"all facts", {p.pid, id.start_time, id.uid}, true},
      {"a record without the new fields (command line only)", {p.pid, {}, {}}, true},
      {"the same program under another command line", {o.pid, {}, {}}, false},
      {"another start time (the pid was reused)", {p.pid, id.start_time + 1, id.uid}, false},
      {"another uid", {p.pid, id.start_time, Nobody()}, false},
      {"no such process", {999999999, {}, {}}, false},
      {"pid 1", {1, {}, {}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordedProcessRunsCommand("/proc", c.rec, cmd), c.want) << c.what;
  }
  // Without a command only the identity counts.
  EXPECT_TRUE(RecordedProcessRunsCommand("/proc", RecordedProcess{p.pid, id.start_time, id.uid}, std::nullopt));
  // The uid is left out here, so the start time alone has to cause the refusal.
  EXPECT_FALSE(RecordedProcessRunsCommand("/proc", RecordedProcess{p.pid, id.start_time + 1, {}}, std::nullopt));
}

// A listener started by a child that becomes `uid` and serves `network` (a Unix socket at
// `path`, or TCP on 127.0.0.1); the address is sent back through a pipe.
class Listener {
 public:
  // The child changes user before it creates the socket, so both the socket and its file belong to
  // uid. The constructor returns after the port has come through the pipe, which happens once the
  // child is listening, so Connect can follow at once.
  Listener(const std::string& network, const std::string& path, uid_t uid) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      // The group goes first, because after setuid the process no longer has the right to change
      // it. The exit codes 1 to 3 tell which step failed.
      if (uid != 0 && (::setgid(65534) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      int fd = -1;
      uint16_t port = 0;
      if (network == "unix") {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.data(), path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
      } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one; getsockname reads it back and ntohs
        // puts it in host order for the pipe.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
      }
      // Listening must come before the write, since the parent takes the bytes as the sign that it
      // may connect. The child never calls accept; connections complete in the backlog while it
      // pauses.
      if (::listen(fd, 8) != 0) ::_exit(3);
      (void)!::write(p[1], &port, sizeof port);
      ::pause();
      ::_exit(0);
    }
    ::close(p[1]);
    // If the child exits early, the pipe closes with nothing in it, and read returns 0 instead of
    // 2, failing this check rather than hanging. That relies on the parent having closed its own
    // write end. A Unix listener sends port 0.
    EXPECT_EQ(::read(p[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(p[0]);
  }
  ~Listener() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The caller owns the returned descriptor and has to close it.
  int Connect(const std::string& network, const std::string& path) const {
    int fd = -1;
    if (network == "unix") {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.data(), path.size());
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    return fd;
  }
  pid_t pid = -1;
  uint16_t port = 0;
};

TEST(CheckPeer, AUnixListenerMustBeThePluginsProcessAndATcpOneItsUsers) {
  char tmpl[] = "/tmp/khpeer.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::chmod(dir.c_str(), 0777);
  const uid_t nobody = Nobody();
  struct Case {
    const char* what;
    std::string network;
    uid_t listener_uid;
    enum { kUnrelated, kListener, kListenersParent } launched;  // the rule's process
    uid_t plugin_uid;
    bool want;
  };
  const std::vector<Case> cases = {
      // Any process of the plugin's user is not enough: for a root plugin it is any root process.
      {"root's listener, root plugin, not the plugin's process", "unix", 0, Case::kUnrelated, 0, false},
      {"nobody's listener, nobody plugin, not the plugin's process", "unix", nobody, Case::kUnrelated, nobody, false},
      {"the launched process itself, under another uid", "unix", 0, Case::kListener, nobody, true},
      {"a descendant of the launched process, under another uid", "unix", 0, Case::kListenersParent, nobody, true},
      // A plugin run as nobody pointing the root agent at root's listener.
      {"root's listener, nobody plugin", "unix", 0, Case::kUnrelated, nobody, false},
      {"nobody's listener, root plugin", "unix", nobody, Case::kUnrelated, 0, false},
      {"tcp: root's listener, root plugin", "tcp", 0, Case::kUnrelated, 0, true},
      {"tcp: nobody's listener, nobody plugin", "tcp", nobody, Case::kUnrelated, nobody, true},
      {"tcp: root's listener, nobody plugin", "tcp", 0, Case::kUnrelated, nobody, false},
      {"tcp: nobody's listener, root plugin", "tcp", nobody, Case::kUnrelated, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/" + std::to_string(n++) + ".sock";
    Listener l(c.network, path, c.listener_uid);
    int fd = l.Connect(c.network, path);
    ASSERT_GE(fd, 0);
    const pid_t launched = c.launched == Case::kListener ? l.pid : c.launched == Case::kListenersParent ? ::getpid() : 999999999;
    PeerRule rule{launched, c.plugin_uid, "/proc"};
    auto ok = CheckPeer(fd, c.network, rule);
    EXPECT_EQ(ok.has_value(), c.want) << (ok ? "" : ok.error().message());
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pluginhost
