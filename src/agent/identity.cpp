#include "agent/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/reattach.h"
#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/settings.h"
#include "pluginhost/peer.h"

namespace agent {
namespace {

// The launch records of one plugin: enough for the launches whose leftovers may still run
// (each fresh launch is preceded by a clean-up that ends the earlier ones).
constexpr size_t kMaxLaunchRecords = 16;
constexpr size_t kMaxRecordFile = 64 * 1024;

std::string Root(const std::string& proc_root) {
  return proc_root.empty() ? base::GetSettings().proc_root : proc_root;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Owned by root or by the agent's own user.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string EncodeLaunches(const std::vector<ProcessRecord>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    if (out.size() > 1) out += ",";
    out += fmt::format("{{\"pid\":{},\"startTime\":{},\"bootId\":{},\"uid\":{}}}", r.pid, *r.start_time,
                       base::JSONQuote(*r.boot_id), *r.uid);
  }
  return out + "]";
}

std::vector<ProcessRecord> DecodeLaunches(std::string_view text) {
  std::vector<ProcessRecord> out;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    ProcessRecord r;
    for (const auto& [key, v] : e.items()) {
      const std::string k = Lower(key);
      if (k == "pid" && v.is_number_integer() && v.get<long long>() > 1 && v.get<long long>() < (1LL << 31)) {
        r.pid = static_cast<pid_t>(v.get<long long>());
      } else if (k == "starttime" && v.is_number_unsigned()) {
        r.start_time = v.get<unsigned long long>();
      } else if (k == "bootid" && v.is_string()) {
        r.boot_id = v.get<std::string>();
      } else if (k == "uid" && v.is_number_unsigned() && v.get<unsigned long long>() < static_cast<uid_t>(-1)) {
        r.uid = static_cast<uid_t>(v.get<unsigned long long>());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string LaunchFolder() { return base::GetSettings().reattach_dir + "/launched"; }

// Writes `data` to `path` whole: a temporary beside it, then a rename, so a crash of the agent
// leaves the old file or the new one and a link planted at the name is replaced, not followed.
// No fsync: the record is written between a launch and the first look at its child, and what it
// guards against (a crash of the agent) leaves the page cache intact.
base::Status WriteWholeFile(const std::string& path, const std::string& data) {
  auto slash = path.rfind('/');
  const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Fail(base::SysError("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("open", tmp, errno));
  base::Status st = base::WriteAll(fd, data);
  if (::close(fd) != 0 && st) st = base::Fail(base::SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::Fail(base::SysError("rename", tmp, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// How long after its mark a pending launch's process may have started.
constexpr unsigned long long kPendingWindowSeconds = 10;

std::string PendingPath(std::string_view name) { return launchRecordPath(name) + ".pending"; }

// The clock ticks since boot now, as start times count them; none when unreadable.
std::optional<unsigned long long> TicksSinceBoot(const std::string& root) {
  std::string text;
  if (!pluginhost::ReadProcFile(root + "/uptime", text, 256)) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || seconds < 0) return std::nullopt;
  return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

struct PendingLaunch {
  std::string boot_id;
  uid_t uid = 0;
  unsigned long long start_after = 0;
  std::vector<std::string> argv;
};

std::optional<PendingLaunch> ReadPending(std::string_view name) {
  auto data = base::ReadRegularFile(PendingPath(name), kMaxRecordFile, /*follow_links=*/false);
  if (!data) return std::nullopt;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  PendingLaunch p;
  const auto& boot = doc["bootId"];
  const auto& uid = doc["uid"];
  const auto& after = doc["startAfter"];
  const auto& argv = doc["argv"];
  if (!boot.is_string() || !uid.is_number_unsigned() || !after.is_number_unsigned() || !argv.is_array() || argv.empty()) {
    return std::nullopt;
  }
  p.boot_id = boot.get<std::string>();
  p.uid = static_cast<uid_t>(uid.get<unsigned long long>());
  p.start_after = after.get<unsigned long long>();
  for (const auto& a : argv) {
    if (!a.is_string()) return std::nullopt;
    p.argv.push_back(a.get<std::string>());
  }
  return p;
}

void SaveLaunches(std::string_view name, const std::vector<ProcessRecord>& records) {
  const std::string folder = LaunchFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    base::Logf("failed to save launch record of plugin:[{}]: {}", name,
               base::SysError("mkdir", folder, errno).message());
    return;
  }
  if (auto ok = CheckTrustedFolder(folder); !ok) {
    base::Logf("failed to save launch record of plugin:[{}]: {}", name, ok.error().message());
    return;
  }
  if (auto st = WriteWholeFile(launchRecordPath(name), EncodeLaunches(records)); !st) {
    base::Logf("failed to save launch record of plugin:[{}]: {}", name, st.error().message());
  }
}

std::string CmdlineText(const std::string& dir) {
  std::string raw;
  if (!pluginhost::ReadProcFile(dir + "/cmdline", raw, 4096)) return {};
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

}  // namespace

std::optional<std::string> CurrentBootId(const std::string& proc_root) {
  // A boot id holds for the life of the process: read once per process table, so recording a
  // launch right after its spawn costs as little as it can.
  static std::mutex mu;
  static std::map<std::string, std::string> known;  // guarded by mu
  const std::string root = Root(proc_root);
  {
    std::lock_guard lk(mu);
    if (auto it = known.find(root); it != known.end()) return it->second;
  }
  std::string text;
  if (!pluginhost::ReadProcFile(root + "/sys/kernel/random/boot_id", text, 128)) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return std::nullopt;
  std::lock_guard lk(mu);
  known.emplace(root, text);
  return text;
}

std::optional<ProcessRecord> RecordProcess(pid_t pid, const std::string& proc_root) {
  const std::string root = Root(proc_root);
  auto id = pluginhost::ReadProcessIdentity(root, pid);
  if (!id) return std::nullopt;
  return ProcessRecord{pid, id->start_time, CurrentBootId(root), id->uid};
}

base::Status ProveRecord(const ProcessRecord& r, const std::string& proc_root) {
  if (r.pid <= 1) return base::Fail(base::Errorf("pid {} is not a plugin's", r.pid));
  if (!r.start_time) return base::Fail("it has no start time");
  if (!r.uid) return base::Fail("it has no uid");
  if (!r.boot_id || r.boot_id->empty()) return base::Fail("it has no boot id");
  const std::string root = Root(proc_root);
  auto boot = CurrentBootId(root);
  if (!boot) return base::Fail("the current boot id cannot be read");
  if (*boot != *r.boot_id) return base::Fail("it is from another boot");
  auto id = pluginhost::ReadProcessIdentity(root, r.pid);
  if (!id || id->Ended()) return base::Fail(base::Errorf("pid {} is not running", r.pid));
  if (id->start_time != *r.start_time) {
    return base::Fail(base::Errorf("pid {} started at {}, not at the recorded {}: another process", r.pid,
                                   id->start_time, *r.start_time));
  }
  if (id->uid != *r.uid) {
    return base::Fail(base::Errorf("pid {} runs as uid {}, not as the recorded uid {}", r.pid, id->uid, *r.uid));
  }
  return {};
}

base::Status CheckTrustedFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') {
    return base::Fail(base::Errorf("folder {} is not an absolute path", base::Quote(folder)));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return base::Fail(base::SysError("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::SysError("stat", folder, ENOTDIR));
  if (!TrustedOwner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf("folder {} can be written by others than root", base::Quote(folder)));
  }
  // Every folder above it: nobody else may rename the way to it.
  std::string child = folder;
  struct stat child_st = st;
  while (child.size() > 1) {
    auto slash = child.rfind('/');
    const std::string parent = slash == 0 ? "/" : child.substr(0, slash);
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) return base::Fail(base::SysError("stat", parent, errno));
    const bool locked = TrustedOwner(pst.st_uid) && (pst.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const bool sticky = TrustedOwner(pst.st_uid) && (pst.st_mode & S_ISVTX) != 0 && TrustedOwner(child_st.st_uid);
    if (!locked && !sticky) {
      return base::Fail(base::Errorf("folder {} lies in {}, which can be written by others than root",
                                     base::Quote(folder), base::Quote(parent)));
    }
    child = parent;
    child_st = pst;
  }
  return {};
}

std::string PluginFileName(std::string_view name) {
  std::string out;
  for (char c : Lower(name)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out.empty() ? "%" : out;
}

std::string launchRecordPath(std::string_view name) { return LaunchFolder() + "/" + PluginFileName(name); }

std::vector<ProcessRecord> LaunchRecords(std::string_view name) {
  if (auto ok = CheckTrustedFolder(LaunchFolder()); !ok) return {};
  auto data = base::ReadRegularFile(launchRecordPath(name), kMaxRecordFile, /*follow_links=*/false);
  if (!data) return {};
  return DecodeLaunches(*data);
}

void RecordPendingLaunch(std::string_view name, const std::vector<std::string>& argv, const std::string& proc_root) {
  const std::string root = Root(proc_root);
  const auto boot = CurrentBootId(root);
  const auto now = TicksSinceBoot(root);
  if (!boot || !now || argv.empty()) return;
  const std::string folder = LaunchFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (!CheckTrustedFolder(folder)) return;
  nlohmann::ordered_json doc;
  doc["bootId"] = *boot;
  doc["uid"] = static_cast<unsigned long long>(::getuid());
  // A second's slack: the uptime and the start times are read at different resolutions.
  const auto tck = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  doc["startAfter"] = *now > tck ? *now - tck : 0;
  doc["argv"] = argv;
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto st = WriteWholeFile(PendingPath(name), text); !st) {
    base::Logf("failed to save launch record of plugin:[{}]: {}", name, st.error().message());
  }
}

void ForgetPendingLaunch(std::string_view name) { ::unlink(PendingPath(name).c_str()); }

void RecordLaunch(std::string_view name, const ProcessRecord& record) {
  if (!record.Complete()) {
    base::Logf("failed to save launch record of plugin:[{}]: the identity of pid {} is incomplete", name, record.pid);
    return;
  }
  std::vector<ProcessRecord> records;
  for (auto& r : LaunchRecords(name)) {
    if (r.Complete() && r.boot_id == record.boot_id && r != record) records.push_back(std::move(r));
  }
  records.push_back(record);
  if (records.size() > kMaxLaunchRecords) records.erase(records.begin(), records.end() - kMaxLaunchRecords);
  SaveLaunches(name, records);
  ForgetPendingLaunch(name);
}

void ForgetEndedLaunches(std::string_view name, const std::string& proc_root) {
  // The clean-up has been over a pending launch's process: the mark has served.
  ForgetPendingLaunch(name);
  auto records = LaunchRecords(name);
  if (records.empty()) return;
  std::vector<ProcessRecord> alive;
  for (auto& r : records) {
    if (ProveRecord(r, proc_root)) alive.push_back(std::move(r));
  }
  if (alive.size() != records.size()) SaveLaunches(name, alive);
}

base::Result<pluginkit::ReattachRecord> AdoptRecorded(std::string_view name, const std::vector<uid_t>& uids,
                                                      const std::string& proc_root) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Errorf("not adopting the recorded process of plugin {}: {}", name, why));
  };
  if (auto ok = CheckTrustedFolder(base::GetSettings().reattach_dir); !ok) return refuse(ok.error().message());
  auto config = readReattachConfig(name);
  if (!config) return base::Fail(config.error());
  auto record = usableReattachRecord(name, *config);
  if (!record) return base::Fail(record.error());
  ProcessRecord p{record->pid, config->StartTime, config->BootId, record->uid};
  if (p.uid && std::find(uids.begin(), uids.end(), *p.uid) == uids.end()) {
    return refuse(fmt::format("its uid {} is not the plugin's", *p.uid));
  }
  if (auto ok = ProveRecord(p, proc_root); !ok) return refuse(ok.error().message());
  return record;
}

std::vector<Leftover> FindLeftovers(std::string_view name, const std::vector<pid_t>& protected_pids,
                                    const std::string& proc_root) {
  const std::string root = Root(proc_root);
  const auto boot = CurrentBootId(root);
  std::vector<ProcessRecord> records;
  for (auto& r : LaunchRecords(name)) {
    // A record that cannot prove anything is no reason to signal.
    if (r.Complete() && boot && r.boot_id == boot) records.push_back(std::move(r));
  }
  std::optional<PendingLaunch> pending;
  if (CheckTrustedFolder(LaunchFolder())) pending = ReadPending(name);
  if (pending && (!boot || pending->boot_id != *boot)) pending.reset();
  if (records.empty() && !pending) return {};
  // Nothing of a recorded launch is left when neither its pid nor its group has a process, and
  // the kernel says so without a read of the whole table: the common case, a plugin that died
  // alone, is looked at before every relaunch. (Signal 0 is only the question; nothing is
  // sent.) Only for the process table of this process's own view, which is what kill sees.
  auto gone = [](pid_t target) { return ::kill(target, 0) != 0 && errno == ESRCH; };
  if (!pending && root == "/proc" && std::all_of(records.begin(), records.end(), [&](const ProcessRecord& r) {
        return r.pid > 1 && gone(r.pid) && gone(-r.pid);
      })) {
    return {};
  }

  // One read of the table: every live process's identity.
  std::map<pid_t, pluginhost::ProcessIdentity> table;
  const pid_t self = ::getpid();
  base::ForEachEntry(root, [&](int, std::string_view entry) {
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string_view::npos || entry.size() > 9) return;
    const pid_t pid = static_cast<pid_t>(std::strtol(std::string(entry).c_str(), nullptr, 10));
    if (pid <= 1 || pid == self) return;
    if (auto id = pluginhost::ReadProcessIdentity(root, pid); id && !id->Ended()) table.emplace(pid, *id);
  });
  // The process of a launch whose agent died before recording it: of the agent's uid, leading
  // its own group, started just after the mark, running exactly the launched command.
  if (pending) {
    const unsigned long long until =
        pending->start_after + (kPendingWindowSeconds + 1) * static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    for (const auto& [pid, id] : table) {
      if (id.pgrp != pid || id.uid != pending->uid || id.start_time < pending->start_after || id.start_time > until) {
        continue;
      }
      std::string raw;
      if (!pluginhost::ReadProcFile(fmt::format("{}/{}/cmdline", root, pid), raw, 1 << 20)) continue;
      std::string want;
      for (const auto& a : pending->argv) want += a + std::string(1, '\0');
      if (raw == want) records.push_back(ProcessRecord{pid, id.start_time, boot, id.uid});
    }
  }

  // A recorded group counts while its leader is the recorded process, or once the leader has
  // gone for members that started after it (a group's number is not reused while it has
  // members).
  auto launched_by = [&](pid_t pid, const pluginhost::ProcessIdentity& id) {
    for (const auto& r : records) {
      auto leader = table.find(r.pid);
      const bool leader_proven = leader != table.end() && leader->second.start_time == *r.start_time &&
                                 leader->second.uid == *r.uid;
      if (pid == r.pid) {
        if (leader_proven) return true;
        continue;
      }
      if (id.pgrp == r.pid && id.start_time >= *r.start_time && (leader_proven || leader == table.end())) return true;
    }
    return false;
  };
  const std::set<pid_t> guarded(protected_pids.begin(), protected_pids.end());
  // Walks the parent links inside the snapshot (at most 64 steps).
  auto reaches = [&](pid_t pid, const auto& pred) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (pred(pid)) return true;
      auto it = table.find(pid);
      if (it == table.end()) return false;
      pid = it->second.ppid;
    }
    return false;
  };
  std::set<pid_t> direct;
  for (const auto& [pid, id] : table) {
    if (launched_by(pid, id)) direct.insert(pid);
  }
  std::vector<Leftover> out;
  for (const auto& [pid, id] : table) {
    // Launched, or descended from what was.
    if (!direct.contains(pid) && !reaches(pid, [&](pid_t p) { return direct.contains(p); })) continue;
    // A live handle's process, its group and its descendants are nobody's leftovers.
    if (guarded.contains(id.pgrp) || reaches(pid, [&](pid_t p) { return guarded.contains(p); })) continue;
    out.push_back(Leftover{pid, id.start_time, id.uid, CmdlineText(fmt::format("{}/{}", root, pid))});
  }
  return out;
}

}  // namespace agent
