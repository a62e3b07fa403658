// Proving who a process is before the agent trusts or signals it. A pid alone names a process
// only until it is reused; together with its start time (field 22 of /proc/PID/stat, in clock
// ticks since boot) and its real uid it names one process for good. The same facts decide
// whether the listener a plugin pointed the agent at really is the plugin's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"
#include "pluginhost/process.h"

namespace pluginhost {

struct ProcessIdentity {
  unsigned long long start_time = 0;  // clock ticks after boot
  uid_t uid = 0;                      // real user id
  pid_t ppid = 0;
  pid_t pgrp = 0;                     // process group
  char state = '?';                   // 'Z' and 'X': it has ended and waits to be reaped

  bool Ended() const { return state == 'Z' || state == 'X'; }
};

// A file of the process table read whole, never through a link, and at most about `cap`
// bytes (a table under HOST_PROC may hold anything). False when it cannot be opened.
bool ReadProcFile(const std::string& path, std::string& out, size_t cap = 1 << 16);

// The identity of `pid` as <proc_root>/<pid>/stat and /status show it; none when the process
// is gone or its files do not parse.
std::optional<ProcessIdentity> ReadProcessIdentity(const std::string& proc_root, pid_t pid);

// Whether `pid` is `ancestor` or descends from it (parent links followed up to 64 steps).
bool IsSelfOrDescendant(const std::string& proc_root, pid_t pid, pid_t ancestor);

// What a recorded pid must still show to count as the plugin's process. Fields left empty
// are not checked (a record written before they were kept).
struct RecordedProcess {
  pid_t pid = 0;
  std::optional<unsigned long long> start_time;
  std::optional<uid_t> uid;
};

// Whether the recorded process is still the one `cmd` started: its command line is the
// command's argument vector exactly (when a command is given), and its start time and uid are
// the recorded ones where the record has them. That the executable is the same file is never enough: every process
// of a launcher (sudo, systemd-run) or an interpreter runs the same file.
bool RecordedProcessRunsCommand(const std::string& proc_root, const RecordedProcess& recorded,
                                const std::optional<Command>& cmd);

// Who may serve the plugin's connection: on a Unix socket, the launched (or recorded) process,
// one of its descendants or a member of the process group it leads; on TCP, where only the
// listener's uid is known, a process of the plugin's user.
struct PeerRule {
  pid_t process = -1;
  uid_t uid = 0;
  std::string proc_root = "/proc";
};

// Checks the peer of the connected socket `fd` (network "unix" or "tcp", as announced). A Unix
// socket's peer is read with SO_PEERCRED; a loopback TCP peer is looked up in the kernel's
// socket table (<proc_root>/net/tcp and tcp6), where only its owner's uid is known. Fails with
// a text naming what was found.
base::Status CheckPeer(int fd, const std::string& network, const PeerRule& rule);

}  // namespace pluginhost
