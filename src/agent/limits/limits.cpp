/*
 * Turns a plugin's configured memory, cpu and task limits into a launch command that runs inside a
 * cgroup of the plugin's own, and later reads that cgroup to tell what the limits did. Prepare
 * resolves the limits, asks HostBackend how this host can enforce them, and returns the rewritten
 * command with a Tracker. The tracker watches nothing until Bind finds the process's cgroup; from
 * then on Annotate adds notes to status answers and Ended records why the process died and clears
 * the cgroup. An ExitNote shared by plugin name carries that reason to the tracker of the next
 * launch.
 */
#include "agent/limits/limits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/settings.h"

namespace limits {
namespace {

// Parses to an empty optional, meaning no limit, which is distinct from a parse error. Because a
// non-empty own value wins over the default, a plugin can use it to lift a default limit.
constexpr std::string_view kInfinity = "infinity";
// The period of cpu.max; systemd uses the same.
constexpr uint64_t kCPUPeriodUsec = 100000;
// Files of the kernel and of cgroups are small; nothing larger is read.
constexpr size_t kMaxProcFile = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number with an optional fraction, as a whole part and the fraction
// scaled to `scale` (for example 1.5 with scale 100 gives 150). The fraction may not have
// more digits than the scale allows.
base::Result<uint64_t> ParseScaled(std::string_view text, uint64_t scale, int max_fraction_digits) {
  if (text.empty()) return base::Fail("no number");
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && frac.empty()) return base::Fail("no number");
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // A missing whole part is accepted but a bare trailing dot is not: ".5" passes, "5." fails.
  if (!digits(whole) || !digits(frac) || (dot != std::string_view::npos && frac.empty())) {
    return base::Fail("not a number");
  }
  // The cap also keeps the unit below from reaching 0 and silently dropping digits: with scale
  // 1000, three digits use units 100, 10 and 1.
  if (static_cast<int>(frac.size()) > max_fraction_digits) return base::Fail("too many decimals");
  uint64_t w = 0;
  if (!whole.empty()) {
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    if (ec != std::errc() || end != whole.data() + whole.size()) return base::Fail("out of range");
  }
  if (w > UINT64_MAX / scale) return base::Fail("out of range");
  uint64_t f = 0;
  uint64_t unit = scale;
  // For "1.25" with scale 1000 the digits add 2 * 100 and 5 * 10, so f is 250 and the result is
  // 1250.
  for (char c : frac) {
    unit /= 10;
    f += static_cast<uint64_t>(c - '0') * unit;
  }
  return w * scale + f;
}

std::string Quoted(std::string_view kind, std::string_view text) { return fmt::format("{} {}", kind, base::Quote(text)); }

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `value` to the existing file `path` (cgroup and proc files take one write each).
base::Status WriteValue(const std::string& path, std::string_view value) {
  // Without O_CREAT a missing control file is an error instead of a new plain file, and O_NOFOLLOW
  // refuses a symlink as the last path component.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  base::Status st = base::WriteAll(fd, value);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!st) return base::Fail(base::SysError("write", path, err));
  return {};
}

// An oversized file is reported like an unreadable one, so callers have a single "no data" case to
// handle.
std::optional<std::string> ReadSmall(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text || text->size() > kMaxProcFile) return std::nullopt;
  return *text;
}

// The whole trimmed text must be digits. A trailing newline is fine, while an empty string, a
// sign, an overflow or a word such as "max" gives nullopt.
std::optional<uint64_t> ParseU64(std::string_view s) {
  s = Trim(s);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The value of `key` in a flat-keyed cgroup file ("oom_kill 3" lines).
std::optional<uint64_t> KeyedValue(std::string_view text, std::string_view key) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    // The space after the key is required so that a key does not match a longer one: "oom" skips
    // the line "oom_kill 3".
    if (l.size() > key.size() && l.substr(0, key.size()) == key && l[key.size()] == ' ') {
      return ParseU64(l.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Both a path without a slash and one directly under the root, such as "/a", give an empty string;
// "/a/b" gives "/a".
std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A shell script that does `steps` and then runs its arguments in its own place, keeping
// the given argv[0] when it differs from the program (bash's exec -a).
pluginhost::Command Wrap(const pluginhost::Command& cmd, const std::vector<std::string>& steps, const HostEnv& env) {
  const std::vector<std::string> argv = cmd.Argv();
  const bool keep_argv0 = !argv.empty() && argv[0] != cmd.path;
  std::string script;
  // A step that fails ends the launch with status 126, so the program never runs with a step
  // undone.
  for (const auto& s : steps) script += s + " || exit 126; ";
  // In the bash form $1 is the wanted argv[0]; after the shift, "$@" is the program path and its
  // arguments. The exec replaces the shell, so the pid that was launched stays the pid of the
  // program.
  script += keep_argv0 ? "a=\"$1\"; shift; exec -a \"$a\" \"$@\"" : "exec \"$@\"";
  pluginhost::Command w;
  w.path = keep_argv0 ? env.bash : env.shell;
  // The last word becomes the script's $0, so what is appended after it starts at $1. The program
  // and its arguments travel as positional parameters and need no shell quoting.
  w.args = {BaseName(w.path), "-c", script, "kelvane-launch"};
  if (keep_argv0) w.args.push_back(argv[0]);
  w.args.push_back(cmd.path);
  for (size_t i = 1; i < argv.size(); ++i) w.args.push_back(argv[i]);
  w.env = cmd.env;
  w.new_process_group = cmd.new_process_group;
  w.log_path = cmd.LogPath();
  return w;
}

// A path to be quoted in a shell script: single quotes, with each ' written as '\''.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The agent's own OOM score adjustment; 0 when it cannot be read.
int OwnOOMScore(const std::string& proc_root) {
  auto text = ReadSmall(proc_root + "/self/oom_score_adj");
  if (!text) return 0;
  std::string_view t = Trim(*text);
  int v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

// Kills every process in the cgroup folder `dir`: cgroup.kill where the kernel has it,
// otherwise SIGKILL to each pid in cgroup.procs until none is left (a few rounds, for
// processes forked meanwhile).
void KillCgroup(const std::string& dir) {
  if (Exists(dir + "/cgroup.kill") && WriteValue(dir + "/cgroup.kill", "1")) return;
  for (int round = 0; round < 16; ++round) {
    auto procs = ReadSmall(dir + "/cgroup.procs");
    if (!procs) return;
    std::istringstream in(*procs);
    bool any = false;
    for (std::string line; std::getline(in, line);) {
      auto pid = ParseU64(line);
      // Pid 0 must be skipped because kill(0, ...) would signal the agent's own process group; pid
      // 1 and the agent itself are spared too. If only such entries remain, the round counts as
      // empty and the loop ends.
      if (!pid || *pid <= 1 || static_cast<pid_t>(*pid) == ::getpid()) continue;
      any = true;
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
    if (!any) return;
  }
}

}  // namespace

std::string Limits::Describe() const {
  std::vector<std::string> parts;
  // The numeric value decides whether a limit is listed, the configured text is what is shown, as
  // in "memory 1.5G, cpu 10%". A limit of "infinity" has text but no value and is left out.
  if (memory_bytes) parts.push_back("memory " + memory_text);
  if (cpu_permyriad) parts.push_back("cpu " + cpu_text);
  if (tasks) parts.push_back("tasks " + tasks_text);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

base::Result<std::optional<uint64_t>> ParseMemory(std::string_view text, uint64_t physical_ram) {
  std::string_view t = Trim(text);
  if (t == kInfinity) return std::optional<uint64_t>();
  if (!t.empty() && t.back() == '%') {
    // Percentages are kept in hundredths of a percent: "12.5%" becomes 1250 and 100% is 10000.
    auto pct = ParseScaled(t.substr(0, t.size() - 1), 100, 2);
    if (!pct) return base::Fail(base::Errorf("not a percentage: {}", pct.error().message()));
    if (*pct == 0 || *pct > 10000) return base::Fail("a percentage must be above 0% and at most 100%");
    if (physical_ram == 0) return base::Fail("the size of the memory is not known");
    // The product can exceed 64 bits, hence the wider type. With 8 GiB of memory, 12.5% is
    // 8589934592 * 1250 / 10000 = 1073741824 bytes.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(physical_ram) * *pct / 10000;
    return std::optional<uint64_t>(static_cast<uint64_t>(bytes));
  }
  static constexpr std::pair<char, int> kSuffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}, {'P', 50}, {'E', 60}};
  int shift = 0;
  if (!t.empty() && t.back() == 'B') {
    t.remove_suffix(1);
    // "B" may only follow a digit: "512B" is 512 bytes, while "512KB" is refused because "K" is
    // left at the end.
    if (!t.empty() && !std::isdigit(static_cast<unsigned char>(t.back()))) {
      return base::Fail("unknown unit (K, M, G, T, P or E)");
    }
  } else if (!t.empty() && !std::isdigit(static_cast<unsigned char>(t.back()))) {
    auto it = std::find_if(std::begin(kSuffixes), std::end(kSuffixes), [&](const auto& s) { return s.first == t.back(); });
    if (it == std::end(kSuffixes)) return base::Fail("unknown unit (K, M, G, T, P or E)");
    shift = it->second;
    t.remove_suffix(1);
  }
  // Up to three decimals, as "1.5G" or "0.25M".
  auto milli = ParseScaled(t, 1000, 3);
  if (!milli) return base::Fail(base::Errorf("not a size: {}", milli.error().message()));
  // Shifting before dividing keeps the decimals: "1.5G" is 1500 << 30, divided by 1000, or
  // 1610612736 bytes. The largest 64-bit value shifted by 60 still fits in 128 bits, so the range
  // check that follows sees the true size.
  const unsigned __int128 bytes = (static_cast<unsigned __int128>(*milli) << shift) / 1000;
  if (bytes > UINT64_MAX) return base::Fail("out of range");
  if (bytes == 0) return base::Fail("a size must be above 0");
  return std::optional<uint64_t>(static_cast<uint64_t>(bytes));
}

base::Result<std::optional<uint64_t>> ParseCPU(std::string_view text) {
  std::string_view t = Trim(text);
  if (t == kInfinity) return std::optional<uint64_t>();
  if (t.empty() || t.back() != '%') return base::Fail("a share of one core must be a percentage such as 10%");
  auto v = ParseScaled(t.substr(0, t.size() - 1), 100, 2);
  if (!v) return base::Fail(base::Errorf("not a percentage: {}", v.error().message()));
  // There is no upper bound, since the share is of one core: "250%" gives 25000, two and a half
  // cores.
  if (*v == 0) return base::Fail("a percentage must be above 0%");
  // The kernel's quota is at least 1 ms per 100 ms period: 1%.
  if (*v < 100) return base::Fail("the smallest share is 1%");
  return std::optional<uint64_t>(*v);
}

base::Result<std::optional<uint64_t>> ParseTasks(std::string_view text) {
  std::string_view t = Trim(text);
  if (t == kInfinity) return std::optional<uint64_t>();
  auto v = ParseU64(t);
  if (!v || t.find_first_not_of("0123456789") != std::string_view::npos) return base::Fail("not a whole number");
  if (*v == 0) return base::Fail("the number of tasks must be above 0");
  return std::optional<uint64_t>(*v);
}

Limits Resolve(const agent::PluginLimits& own, const agent::PluginLimits& defaults, uint64_t physical_ram,
               std::vector<std::string>* errors) {
  Limits l;
  // Chosen field by field, so a plugin that sets only its memory still takes the default cpu and
  // tasks. An own value that does not parse is not replaced by the default: it is reported and
  // that limit stays unset.
  auto pick = [](const std::string& a, const std::string& b) -> const std::string& { return a.empty() ? b : a; };
  auto take = [&](std::string_view kind, const std::string& text, auto parse, std::optional<uint64_t>& value,
                  std::string& value_text) {
    if (text.empty()) return;
    auto v = parse(text);
    if (!v) {
      if (errors) errors->push_back(fmt::format("{}: {}", Quoted(kind, text), v.error().message()));
      return;
    }
    value = *v;
    value_text = std::string(Trim(text));
  };
  take("memory", pick(own.Memory, defaults.Memory), [&](std::string_view t) { return ParseMemory(t, physical_ram); },
       l.memory_bytes, l.memory_text);
  take("cpu", pick(own.CPU, defaults.CPU), ParseCPU, l.cpu_permyriad, l.cpu_text);
  take("tasks", pick(own.Tasks, defaults.Tasks), ParseTasks, l.tasks, l.tasks_text);
  return l;
}

std::vector<std::string> CheckLimits(const agent::PluginLimits& limits) {
  std::vector<std::string> errors;
  // Any RAM size will do for checking the form of a percentage.
  (void)Resolve(limits, {}, UINT64_C(1) << 30, &errors);
  return errors;
}

HostEnv HostEnv::FromSettings() {
  const base::Settings& s = base::GetSettings();
  HostEnv e;
  e.cgroup_root = s.cgroup_root;
  e.proc_root = s.proc_root;
  e.systemd_run_path = s.systemd_run_path;
  e.systemd_runtime_dir = s.systemd_runtime_dir;
  e.euid = ::geteuid();
  e.self_pid = ::getpid();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // 0 stands for an unknown size. ParseMemory then refuses percentages but still takes absolute
  // sizes.
  e.physical_ram = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  return e;
}

std::string EscapeUnitName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The dash is escaped because systemd reads dashes in a slice name as levels of nesting:
    // "my-app" becomes "my\x2dapp". It also keeps the dashes that join the parts of a unit name
    // unambiguous, and an escaped "/" cannot add a path component to a cgroup folder.
    if (std::isalnum(c) || c == ':' || c == '_' || (c == '.' && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string CgroupOf(const std::string& proc_root, pid_t pid) {
  auto text = ReadSmall(fmt::format("{}/{}/cgroup", proc_root, pid));
  if (!text) return {};
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The entry with hierarchy 0 and no controller list is the cgroup v2 one: "0::/a/b" gives
    // "/a/b". The root cgroup gives "/", and an unreadable or missing entry gives an empty string,
    // so callers test for both.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// ---- Tracker ----

Tracker::Tracker(std::string name, Limits limits, Backend backend, std::string expected, HostEnv env,
                 std::shared_ptr<ExitNote> note)
    : name_(std::move(name)),
      limits_(std::move(limits)),
      backend_(backend),
      expected_(std::move(expected)),
      env_(std::move(env)),
      note_(std::move(note)) {
  // Copied at construction, before this process can end and overwrite the note, so previous_exit_
  // keeps describing the process before it.
  if (note_) {
    std::lock_guard lk(note_->mu);
    previous_exit_ = note_->reason;
  }
}

std::optional<uint64_t> Tracker::readEvent(const std::string& dir, const char* file, std::string_view key) const {
  if (dir.empty()) return std::nullopt;
  auto text = ReadSmall(dir + "/" + file);
  if (!text) return std::nullopt;
  return KeyedValue(*text, key);
}

// Needs a process that has already moved into its cgroup, so it runs after the connection is made
// or on a reattached process. When a check below fails, cgroup_ stays empty; Ended then kills
// nothing and Annotate reads no counters.
void Tracker::Bind(pid_t pid) {
  const std::string rel = CgroupOf(env_.proc_root, pid);
  if (rel.empty() || rel == "/") return;
  const std::string dir = env_.cgroup_root + rel;
  std::string events;
  if (backend_ == Backend::kCgroupV2) {
    // A folder this agent made for the plugin: its own, or (reattached) one of the same name.
    if (dir != expected_ && BaseName(dir) != BaseName(expected_)) return;
    events = dir;
  } else if (backend_ == Backend::kSystemd) {
    // The scope made for the plugin, or (reattached) one of its earlier scopes, always in the
    // plugin's own slice; the slice outlives the scope, so its hierarchical memory.events
    // still counts the kill once the scope is gone.
    const std::string slice = "kelvane-" + EscapeUnitName(name_) + ".slice";
    const std::string parent = ParentDir(dir);
    const std::string leaf = BaseName(dir);
    // An accepted path ends like kelvane-foo.slice/kelvane-foo-812-3.scope. The dash closing the
    // prefix keeps plugin "foo" from claiming a scope of "foobar".
    if (BaseName(parent) != slice || leaf.rfind("kelvane-" + EscapeUnitName(name_) + "-", 0) != 0 ||
        leaf.size() < 6 || leaf.substr(leaf.size() - 6) != ".scope") {
      return;
    }
    events = parent;
  } else {
    return;
  }
  // Never the agent's own cgroup: ending the plugin's would end the agent.
  if (rel == CgroupOf(env_.proc_root, env_.self_pid)) return;
  std::lock_guard lk(mu_);
  cgroup_ = dir;
  events_dir_ = events;
  // Counters may already hold events of earlier processes, above all in a slice that outlives its
  // scopes, so only a rise above these bases counts. With a base of 2, a reading of 3 means one
  // new kill. An unreadable counter starts at 0.
  oom_base_ = readEvent(events, "memory.events", "oom_kill").value_or(0);
  pids_base_ = readEvent(dir, "pids.events", "max").value_or(0);
}

std::string Tracker::Cgroup() const {
  std::lock_guard lk(mu_);
  return cgroup_;
}

void Tracker::Ended() {
  std::string dir;
  std::optional<std::string> reason;
  {
    std::lock_guard lk(mu_);
    // Reached from the exit callback and from ExitReason; the first call does the work and later
    // ones return here.
    if (ended_) return;
    ended_ = true;
    dir = cgroup_;
    if (dir.empty()) return;
    auto oom = readEvent(events_dir_, "memory.events", "oom_kill");
    // Annotate raises oom_base_ when it reports a kill, so a helper killed earlier is not blamed
    // for this exit. Without a memory limit of its own the plugin's exit is not put down to one.
    if (oom && *oom > oom_base_ && limits_.memory_bytes) {
      reason_ = fmt::format("killed: memory limit {} reached", limits_.memory_text);
    }
    reason = reason_;
  }
  if (reason) base::Logf("plugin:[{}] {}", name_, *reason);
  // Done after mu_ is released, so the tracker's lock and the note's lock are not held together.
  if (note_) {
    std::lock_guard lk(note_->mu);
    // An exit without a limit kill clears the note; otherwise the next process would repeat an
    // older reason.
    note_->reason = reason.value_or("");
  }
  // Helpers that left the plugin's process group are still in its cgroup.
  KillCgroup(dir);
  // Works only on an empty cgroup. A failure is ignored because prepareV2 accepts a folder that
  // already exists.
  if (backend_ == Backend::kCgroupV2) ::rmdir(dir.c_str());
}

std::optional<std::string> Tracker::ExitReason() {
  // Settles the reason first, in case the exit callback has not run yet. If that callback got
  // there first, it set ended_ and reason_ under one lock, so the reason is complete when read
  // below.
  Ended();
  std::lock_guard lk(mu_);
  return reason_;
}

base::Result<pluginkit::PluginStatus> Tracker::Annotate(base::Result<pluginkit::PluginStatus> status, bool exited) {
  if (!status) {
    // A dead plugin's status call fails with some connection error; when a limit killed it, that
    // reason is returned instead. The error of a process that still runs passes through unchanged.
    if (exited) {
      if (auto reason = ExitReason()) return base::Fail(base::Error(*reason));
    }
    return status;
  }
  std::vector<std::string> notes;
  {
    std::lock_guard lk(mu_);
    if (!cgroup_.empty() && !ended_) {
      auto refused = readEvent(cgroup_, "pids.events", "max");
      // Compares with the last pass, not with the launch. If the base is 0 and the counter reads
      // 40, this pass notes the limit and sets the base to 40; a next reading of 40 is quiet and
      // clears refusing_, so a later burst is logged again.
      const bool refusing = refused && *refused > pids_base_ && limits_.tasks;
      if (refusing) {
        // One line when refusals begin, not one a pass while a fork loop goes on.
        if (!refusing_) {
          base::Logf("plugin:[{}] task limit {} reached: {} forks refused", name_, limits_.tasks_text,
                     *refused - pids_base_);
        }
        notes.push_back(fmt::format("task limit {} reached", limits_.tasks_text));
        pids_base_ = *refused;
      }
      refusing_ = refusing;
      auto oom = readEvent(events_dir_, "memory.events", "oom_kill");
      if (oom && *oom > oom_base_ && limits_.memory_bytes) {
        base::Logf("plugin:[{}] memory limit {} reached: {} processes killed", name_, limits_.memory_text, *oom - oom_base_);
        notes.push_back(fmt::format("a process was killed: memory limit {} reached", limits_.memory_text));
        oom_base_ = *oom;
      }
    }
    // Stays in every successful status of this tracker, for example "previous process killed:
    // memory limit 512M reached".
    if (!previous_exit_.empty()) notes.push_back("previous process " + previous_exit_);
  }
  for (auto& n : notes) status->messages.push_back(std::move(n));
  return status;
}

// ---- Manager ----

Manager::Manager(HostEnv env) : env_(std::move(env)) {}

void Manager::SetDefaults(agent::PluginLimits defaults) {
  // Takes effect at the next resolve; trackers already made keep their own copy of the limits.
  std::lock_guard lk(mu_);
  defaults_ = std::move(defaults);
}

std::shared_ptr<ExitNote> Manager::note(const std::string& name) {
  std::lock_guard lk(mu_);
  // One note per name is kept for the manager's lifetime, so trackers of successive launches share
  // it.
  auto& n = notes_[name];
  if (!n) n = std::make_shared<ExitNote>();
  return n;
}

Limits Manager::resolve(const std::string& name, const agent::PluginLimits& own) {
  std::vector<std::string> errors;
  agent::PluginLimits defaults;
  {
    std::lock_guard lk(mu_);
    defaults = defaults_;
  }
  Limits l = Resolve(own, defaults, env_.physical_ram, &errors);
  if (!errors.empty()) {
    std::string text;
    for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
    std::lock_guard lk(mu_);
    // Launches repeat, so the same complaint is logged once until a different one replaces it.
    if (bad_logged_[name] != text) {
      bad_logged_[name] = text;
      base::Logf("plugin:[{}] ignoring limits that do not parse: {}", name, text);
    }
  }
  return l;
}

Backend Manager::HostBackend() {
  std::lock_guard lk(mu_);
  // The choice is made once and kept, including kNone, so the reason for not enforcing limits is
  // logged a single time and later changes on the host go unnoticed.
  if (backend_) return *backend_;
  std::string why;
  if (!Exists(env_.cgroup_root + "/cgroup.controllers")) {
    why = fmt::format("no cgroup v2 hierarchy at {} (this host has cgroup v1 controllers only)", env_.cgroup_root);
  } else if (IsDir(env_.systemd_runtime_dir) && Exists(env_.systemd_run_path)) {
    // A host with systemd does not fall back to direct cgroups when the agent is not root; limits
    // are then off.
    if (env_.euid != 0) why = "the agent does not run as root, and only root may make system scopes";
    else backend_ = Backend::kSystemd;
  } else {
    const std::string own = CgroupOf(env_.proc_root, env_.self_pid);
    if (own.empty()) {
      why = "the agent's own cgroup is not known";
    } else {
      // Remembered from before prepareV2 may move the agent into its "agent" leaf. Looking it up
      // again after that move would put plugin folders below the leaf.
      agent_cgroup_ = env_.cgroup_root + (own == "/" ? "" : own);
      if (::access(agent_cgroup_.c_str(), W_OK) != 0) {
        why = fmt::format("no permission to make cgroups under {}", agent_cgroup_);
      } else {
        backend_ = Backend::kCgroupV2;
      }
    }
  }
  if (!backend_) {
    backend_ = Backend::kNone;
    base::Logf("plugin limits are not enforced: {}; plugins run without them", why);
    not_enforced_logged_ = true;
  }
  return *backend_;
}

std::string Manager::v2Dir(const std::string& name) const {
  // Valid only once HostBackend has chosen kCgroupV2, which fills agent_cgroup_; callers hold mu_
  // while it is read.
  return agent_cgroup_ + "/kelvane-" + EscapeUnitName(name);
}

base::Status Manager::prepareV2(const std::string& dir, const Limits& l) {
  const std::string parent = ParentDir(dir);
  // The controllers a plugin's limits need, switched on for the agent's children. A cgroup
  // with processes of its own cannot hand controllers down (unless it is the root), so the
  // agent first moves itself into a leaf of its own.
  std::string want;
  if (l.memory_bytes) want += " +memory";
  if (l.cpu_permyriad) want += " +cpu";
  if (l.tasks) want += " +pids";
  const std::string control = parent + "/cgroup.subtree_control";
  for (std::string_view c : {std::string_view("memory"), std::string_view("cpu"), std::string_view("pids")}) {
    if (want.find("+" + std::string(c)) == std::string::npos) continue;
    auto enabled = ReadSmall(control);
    // Padding both sides with spaces compares whole words, so "cpuset" in the list does not pass
    // for "cpu".
    if (enabled && (" " + std::string(Trim(*enabled)) + " ").find(" " + std::string(c) + " ") != std::string::npos) continue;
    auto st = WriteValue(control, "+" + std::string(c));
    if (!st && st.error().code() == EBUSY) {
      const std::string leaf = parent + "/agent";
      // The leaf may remain from an earlier move, so EEXIST is fine.
      if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", leaf, errno));
      if (auto moved = WriteValue(leaf + "/cgroup.procs", std::to_string(env_.self_pid)); !moved) return moved;
      st = WriteValue(control, "+" + std::string(c));
    }
    if (!st) return st;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) return base::Fail(base::SysError("mkdir", dir, errno));
    // Left by an earlier process of this plugin: whatever still runs in it is a leftover.
    KillCgroup(dir);
  }
  auto write = [&](const char* file, const std::string& value, bool optional) -> base::Status {
    const std::string path = dir + "/" + file;
    // A kernel may lack an optional file; that counts as success, while a missing required file
    // fails the whole preparation.
    if (optional && !Exists(path)) return {};
    return WriteValue(path, value);
  };
  if (l.memory_bytes) {
    if (auto st = write("memory.max", std::to_string(*l.memory_bytes), false); !st) return st;
    // The limit holds for memory and swap together, as a machine without swap sees it.
    if (auto st = write("memory.swap.max", "0", true); !st) return st;
  }
  if (l.cpu_permyriad) {
    // Hundredths of a percent become microseconds per period: 12.5% is 1250 * 100000 / 10000 =
    // 12500. The floor of 1000 matches the 1% minimum of ParseCPU.
    const uint64_t quota = std::max<uint64_t>(1000, *l.cpu_permyriad * kCPUPeriodUsec / 10000);
    if (auto st = write("cpu.max", fmt::format("{} {}", quota, kCPUPeriodUsec), false); !st) return st;
  }
  if (l.tasks) {
    if (auto st = write("pids.max", std::to_string(*l.tasks), false); !st) return st;
  }
  return {};
}

Launch Manager::Prepare(const std::string& name, const agent::PluginLimits& own, const pluginhost::Command& cmd) {
  Launch out{cmd, nullptr};
  const Limits l = resolve(name, own);
  // A child inherits the agent's score, so an agent that lowered its own would pass that
  // protection on. The reset is therefore added even for a plugin without limits.
  const bool reset_oom = OwnOOMScore(env_.proc_root) != 0;
  std::vector<std::string> steps;
  if (reset_oom) steps.push_back("echo 0 >/proc/self/oom_score_adj");
  if (l.Any()) {
    const Backend b = HostBackend();
    if (b == Backend::kSystemd) {
      const std::string esc = EscapeUnitName(name);
      uint64_t n;
      {
        std::lock_guard lk(mu_);
        n = ++launches_;
      }
      // The agent's pid and a launch counter make each scope name new, as in kelvane-foo-812-3, so
      // a restart does not collide with a scope that is still going away.
      const std::string unit = fmt::format("kelvane-{}-{}-{}", esc, env_.self_pid, n);
      std::vector<std::string> props = {"--unit=" + unit, "--slice=kelvane-" + esc + ".slice"};
      if (l.memory_bytes) {
        props.push_back(fmt::format("--property=MemoryMax={}", *l.memory_bytes));
        props.push_back("--property=MemorySwapMax=0");
      }
      if (l.cpu_permyriad) {
        // Two padded decimals keep the value exact: 1250 prints as 12.50% and 1205 as 12.05%, not
        // 12.5%.
        props.push_back(fmt::format("--property=CPUQuota={}.{:02}%", *l.cpu_permyriad / 100, *l.cpu_permyriad % 100));
      }
      if (l.tasks) props.push_back(fmt::format("--property=TasksMax={}", *l.tasks));
      std::vector<std::string> argv = cmd.Argv();
      auto slice = std::find(argv.begin(), argv.end(), "--slice=kelvane.slice");
      if (slice != argv.end()) {
        // Already the scoped form (scoperun): its own scope gets the limits, since a scope
        // inside another would move the plugin out of the limited one. The unit and slice
        // given here come last and so win over that form's own.
        argv.insert(slice + 1, props.begin(), props.end());
        out.command.args = argv;
      } else {
        pluginhost::Command s;
        s.path = env_.systemd_run_path;
        s.args = {env_.systemd_run_path, "--scope", "--quiet", "--collect"};
        s.args.insert(s.args.end(), props.begin(), props.end());
        // The program's path takes the place of argv[0], because systemd-run needs the file to
        // run; the copying of arguments then starts at 1.
        s.args.push_back(cmd.path);
        for (size_t i = 1; i < argv.size(); ++i) s.args.push_back(argv[i]);
        s.env = cmd.env;
        s.new_process_group = cmd.new_process_group;
        s.log_path = cmd.LogPath();
        out.command = std::move(s);
      }
      out.tracker = std::make_shared<Tracker>(name, l, b, unit, env_, note(name));
    } else if (b == Backend::kCgroupV2) {
      std::string dir;
      {
        std::lock_guard lk(mu_);
        dir = v2Dir(name);
      }
      if (auto st = prepareV2(dir, l); !st) {
        // Not fatal: the plugin is launched with no tracker, and any OOM reset step still applies.
        base::Logf("plugin:[{}] limits are not enforced: {}; it runs without them", name, st.error().message());
      } else {
        // Writing 0 moves the writing process itself. The shell enters the cgroup before its exec,
        // so the plugin and whatever it forks start out under the limits.
        steps.push_back("echo 0 >" + ShellQuote(dir + "/cgroup.procs"));
        out.tracker = std::make_shared<Tracker>(name, l, b, dir, env_, note(name));
      }
    }
    if (out.tracker) base::Logf("plugin:[{}] runs with limits: {}", name, l.Describe());
  }
  // Wraps last, around systemd-run when that is used, so the OOM reset happens first and is
  // inherited through the whole chain.
  if (!steps.empty()) out.command = Wrap(out.command, steps, env_);
  return out;
}

std::shared_ptr<Tracker> Manager::Adopt(const std::string& name, const agent::PluginLimits& own, pid_t pid) {
  const Limits l = resolve(name, own);
  // A null result means there is nothing to watch. Otherwise the configured limits serve for
  // reading events and wording notes; nothing is written to the cgroup the process already has.
  if (!l.Any()) return nullptr;
  const Backend b = HostBackend();
  if (b == Backend::kNone) return nullptr;
  std::string expected;
  if (b == Backend::kCgroupV2) {
    std::lock_guard lk(mu_);
    expected = v2Dir(name);
  }
  auto t = std::make_shared<Tracker>(name, l, b, expected, env_, note(name));
  t->Bind(pid);
  return t;
}

std::optional<Usage> Manager::Sample(pid_t pid, std::chrono::steady_clock::time_point now) {
  const std::string rel = CgroupOf(env_.proc_root, pid);
  // Only a cgroup made for a plugin: the agent's own (or another service's) is not its use.
  if (rel.empty() || rel == "/" || BaseName(rel).rfind("kelvane-", 0) != 0) return std::nullopt;
  const std::string dir = env_.cgroup_root + rel;
  auto mem = ReadSmall(dir + "/memory.current");
  auto cpu = ReadSmall(dir + "/cpu.stat");
  // One readable file is enough for a sample.
  if (!mem && !cpu) return std::nullopt;
  Usage u;
  if (mem) u.memory_bytes = ParseU64(*mem).value_or(0);
  if (cpu) u.cpu_usec = KeyedValue(*cpu, "usage_usec").value_or(0);
  std::lock_guard lk(mu_);
  auto it = samples_.find(dir);
  // The first sample of a cgroup has no rate. A counter lower than the last one means that the
  // folder was made anew under the same path, and subtracting would wrap around.
  if (it != samples_.end() && now > it->second.second && u.cpu_usec >= it->second.first) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.second).count();
    // CPU time over elapsed time, in hundredths of a percent of one core: 50000 us used in 1000000
    // us gives 500, or 5%.
    if (elapsed > 0) u.cpu_permyriad = (u.cpu_usec - it->second.first) * 10000 / static_cast<uint64_t>(elapsed);
  }
  samples_[dir] = {u.cpu_usec, now};
  // Every launch under systemd has a scope of its own: forget those that are gone.
  if (samples_.size() > 64) std::erase_if(samples_, [](const auto& e) { return !IsDir(e.first); });
  return u;
}

// Settings are read at the first call and copied into the manager, so later changes to them do not
// reach it.
Manager& Default() {
  // Lives for the process: exit callbacks of plugins may use it up to the end.
  static Manager* m = new Manager(HostEnv::FromSettings());
  return *m;
}

base::Status LowerOwnOOMScore(const std::string& proc_root, int value) {
  const std::string path = proc_root + "/self/oom_score_adj";
  // Lowering the score needs privilege, so failure is an ordinary outcome that is logged and
  // returned. Nothing else has to be told: Prepare reads the score afresh at each launch and adds
  // the reset when it is not 0.
  if (auto st = WriteValue(path, std::to_string(value)); !st) {
    base::Logf("cannot lower the agent's OOM score: {}", st.error().message());
    return st;
  }
  base::Logf("agent OOM score adjustment set to {}; plugins start with 0", value);
  return {};
}

}  // namespace limits
