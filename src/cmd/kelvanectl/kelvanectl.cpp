#include "cmd/kelvanectl/kelvanectl.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/limits/limits.h"
#include "agent/orphans.h"
#include "agent/reattach.h"
#include "agent/executor.h"
#include "agent/status.h"
#include "agent/whitelist.h"
#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/outside.h"
#include "base/settings.h"
#include "pluginhost/peer.h"

namespace kelvanectl {
namespace {

// A status record is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxRecordBytes = 1 << 20;
// The last resort for the staleness test, when neither --period nor the record gives a positive
// period. It equals the 600 seconds CheckConfig names as the default pluginHealthCheckInterval.
constexpr std::chrono::seconds kDefaultPeriod{600};

constexpr std::string_view kUsage =
    R"(Usage: kelvanectl COMMAND [OPTIONS]

Commands:
  status [--json] [--file PATH] [--period DURATION]
        Show the agent's last health-check pass from its status record (PATH, default
        the KELVANE_STATUS_FILE setting, /var/lib/kelvane/status.json), as a table or,
        with --json, as the record itself. The record is stale when it is older than two
        health-check periods: the period the agent wrote into the record (taken from the
        configuration it runs with), or DURATION when given (for example 10m).
        The table shows each plugin as the last pass found it (FOUND) and left it (NOW).
        Exit status: 0 every plugin is in its desired state, 1 one is not (or its desired
        state is unknown because the metadata could not be read or decoded), 3 the record is
        missing, unreadable or stale (the agent is not running or is stuck), 4 the agent
        stopped cleanly (its last record says so and names the reattachable plugins it
        left running), 2 usage error.
  check-config [FILE]
        Load the agent configuration as the agent does (without FILE: the same candidate
        files in the same order; with FILE: that file only) and check what the agent would
        only find out later: intervals, shape patterns, plugin executables, run-as users;
        list the plugins on the reattach whitelist.
        Exit status: 0 clean, 1 findings (one line each), 2 the configuration does not load
        or usage error.
  end-reattachable
        For package removal, once the agent has stopped: end the processes of the
        configured plugins on the reattach whitelist, which the agent's stop leaves
        running, and remove their reattach records.
        Exit status: 0 done, 1 a plugin could not be ended or its record removed, 2 the
        configuration does not load or usage error.
  help, --help, -h
        Show this text.
)";

// Returns the status so that a caller can print and leave in one statement.
int UsageError(std::ostream& err, const std::string& message) {
  err << "kelvanectl: " << message << "\n\n" << kUsage;
  return kExitUsage;
}

// Fractions of a second are cut off, not rounded: an age of 90.7 s is shown as 90 s.
std::string Ago(base::Clock::Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// A cell of the table: the agent escaped the record's outside texts once already, so their
// backslashes stay as they are; a control character (a record written by something else) is
// still escaped, so a row stays a row and nothing in the record can steer the terminal.
std::string Cell(std::string_view s) { return base::EscapeControls(s, base::Backslash::kKeep); }

// Whether a plugin the stopped agent left running still runs: its pid must still show the
// start time the record holds (a record without a pid or a start time can only be taken at
// its word).
bool StillRunning(const agent::LeftRunningPlugin& p) {
  if (!p.pid) return true;
  auto id = pluginhost::ReadProcessIdentity(base::GetSettings().proc_root, *p.pid);
  if (!id || id->Ended()) return false;
  return !p.startTime || *p.startTime == id->start_time;
}

std::string ReportLine(const agent::ReportOutcome& o) {
  std::string line = fmt::format("last report: {} {}", base::FormatTime(o.time, base::TimeLayout::kRFC3339, true),
                                 o.skipped ? "skipped (unchanged)" : o.notSent ? "not sent" : "sent");
  if (o.httpStatus) line += fmt::format(", HTTP {}", *o.httpStatus);
  if (o.error) line += fmt::format(", error: {}", Cell(*o.error));
  return line;
}

// A plugin cgroup's memory as 12.3M (powers of 1024), "-" without one.
std::string MemoryCell(const std::optional<int64_t>& bytes) {
  if (!bytes) return "-";
  static constexpr const char* kUnits[] = {"B", "K", "M", "G", "T"};
  double v = static_cast<double>(*bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{}B", *bytes) : fmt::format("{:.1f}{}", v, kUnits[u]);
}

// Its CPU as the share of one core since the previous pass and the CPU time in all:
// "3.1% 12.5s"; "-" without a cgroup.
std::string CPUCell(const agent::PluginStatusEntry& p) {
  if (!p.cpuUsageUsec) return "-";
  std::string time = base::FormatDuration(std::chrono::milliseconds(*p.cpuUsageUsec / 1000));
  if (!p.cpuPermyriad) return time;
  return fmt::format("{}.{}% {}", *p.cpuPermyriad / 100, (*p.cpuPermyriad % 100) / 10, time);
}

void PrintTable(const agent::StatusRecord& r, base::Clock::Duration age, base::Clock::Duration period,
                std::ostream& out) {
  out << fmt::format("agent {} (pid {}), last pass {} ({} ago), health check every {}\n", Cell(r.agentVersion), r.pid,
                     base::FormatTime(r.time, base::TimeLayout::kRFC3339, true), Ago(age),
                     base::FormatDuration(period));
  out << (r.lastReport ? ReportLine(*r.lastReport) : std::string("last report: none yet")) << "\n\n";
  std::vector<std::vector<std::string>> rows;
  // FOUND is how the pass found a plugin, NOW how it left it (after a launch, start or stop).
  // The MEMORY and CPU columns only when some plugin has a cgroup of its own.
  const bool usage = std::any_of(r.plugins.begin(), r.plugins.end(),
                                 [](const agent::PluginStatusEntry& p) { return p.memoryBytes || p.cpuUsageUsec; });
  rows.push_back({"", "PLUGIN", "DESIRED", "FOUND", "NOW", "STATUS", "VERSION", "PID", "MESSAGE"});
  if (usage) rows.back().insert(rows.back().end() - 1, {"MEMORY", "CPU"});
  for (const agent::PluginStatusEntry& p : r.plugins) {
    const std::string mark = agent::InDesiredState(p) ? "" : "!";
    if (p.disabledLocally) {
      rows.push_back({mark, Cell(p.name), "off locally", "-", "-", Cell(p.status), Cell(p.version), "-",
                      Cell(p.disabledReason)});
    } else {
      rows.push_back({mark, Cell(p.name), Cell(p.desiredState), Cell(p.foundState),
                      Cell(p.state.empty() ? p.foundState : p.state), Cell(p.status),
                      Cell(p.version.empty() ? "<no version>" : p.version), p.pid ? std::to_string(*p.pid) : "-",
                      Cell(p.message)});
    }
    if (usage) rows.back().insert(rows.back().end() - 1, {MemoryCell(p.memoryBytes), CPUCell(p)});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
  for (const agent::PluginStatusEntry& p : r.plugins) {
    if (!p.desiredStateReason.empty()) {
      out << fmt::format("\n{}: desired state {} because {}\n", Cell(p.name), Cell(p.desiredState),
                         Cell(p.desiredStateReason));
    }
  }
}

int Status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, base::Clock& clock) {
  bool json = false;
  std::string file = base::GetSettings().status_file;
  std::optional<base::Clock::Duration> period_flag;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      const std::string eq = std::string(name) + "=";
      if (a.starts_with(eq)) return a.substr(eq.size());
      if (a == name && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "--json") {
      json = true;
    } else if (a == "--file" || a.starts_with("--file=")) {
      auto v = value("--file");
      if (!v || v->empty()) return UsageError(err, "--file needs a path");
      file = *v;
    } else if (a == "--period" || a.starts_with("--period=")) {
      auto v = value("--period");
      if (!v) return UsageError(err, "--period needs a duration");
      auto d = base::ParseDuration(*v);
      if (!d || *d <= base::Duration::zero()) return UsageError(err, fmt::format("--period: invalid duration {}", base::JSONQuote(*v)));
      period_flag = *d;
    } else {
      return UsageError(err, fmt::format("status: unexpected argument {}", base::JSONQuote(a)));
    }
  }

  auto text = base::ReadRegularFile(file, kMaxRecordBytes);
  if (!text) {
    err << fmt::format("kelvanectl: no status record: {} (is the agent running?)\n", text.error().message());
    return kExitStale;
  }
  auto record = agent::ParseStatusRecord(*text);
  if (!record) {
    err << fmt::format("kelvanectl: {}: {}\n", file, record.error().message());
    return kExitStale;
  }
  auto print_json = [&] {
    out << *text;
    if (!text->empty() && text->back() != '\n') out << "\n";
  };
  if (record->stopped) {
    const agent::AgentStopped& st = *record->stopped;
    if (json) {
      print_json();
    } else {
      out << fmt::format("agent {} (pid {}) stopped at {} ({} ago)\n", record->agentVersion, record->pid,
                         base::FormatTime(st.time, base::TimeLayout::kRFC3339, true), Ago(clock.Now() - st.time));
      out << (record->lastReport ? ReportLine(*record->lastReport) : std::string("last report: none yet")) << "\n";
      if (st.leftRunning.empty()) {
        out << "no plugin left running\n";
      } else {
        std::vector<std::string> left, stuck, gone;
        for (const auto& p : st.leftRunning) {
          std::string item = p.pid ? fmt::format("{} (pid {})", Cell(p.name), *p.pid) : Cell(p.name);
          (!StillRunning(p) ? gone : p.reattachable ? left : stuck).push_back(std::move(item));
        }
        if (!left.empty()) out << fmt::format("left running (reattachable): {}\n", fmt::join(left, ", "));
        if (!stuck.empty()) out << fmt::format("left running (not stopped in time): {}\n", fmt::join(stuck, ", "));
        if (!gone.empty()) out << fmt::format("left running, now gone: {}\n", fmt::join(gone, ", "));
      }
    }
    err << "kelvanectl: the agent is not running: it stopped\n";
    return kExitStopped;
  }
  base::Clock::Duration period = period_flag.value_or(record->healthCheckInterval);
  if (period <= base::Clock::Duration::zero()) period = kDefaultPeriod;
  const base::Clock::Duration age = clock.Now() - record->time;

  if (json) {
    print_json();
  } else {
    PrintTable(*record, age, period, out);
  }
  if (age > 2 * period) {
    err << fmt::format("kelvanectl: the status record is stale: last pass {} ago, more than two health-check periods "
                       "({}); the agent is not running or is stuck\n",
                       Ago(age), base::FormatDuration(period));
    return kExitStale;
  }
  std::vector<std::string> off;
  for (const auto& p : record->plugins) {
    if (!agent::InDesiredState(p)) off.push_back(Cell(p.name));
  }
  if (!off.empty()) {
    if (!json) out << fmt::format("\n{} plugin(s) not in their desired state: {}\n", off.size(), fmt::join(off, ", "));
    for (const auto& p : record->plugins) {
      if (!p.desiredStateReason.empty()) {
        err << fmt::format("kelvanectl: plugin {}: desired state unknown: {}\n", Cell(p.name), Cell(p.desiredStateReason));
      }
    }
    return kExitFindings;
  }
  if (!json) out << "\nall plugins are in their desired state\n";
  return kExitOK;
}

// An empty text means the key is not set and gives no finding. `default_seconds` only fills in the
// message, so it has to match the default the agent really applies.
void CheckInterval(std::string_view key, const std::string& text, long default_seconds, ConfigFindings& f) {
  if (text.empty()) return;
  auto d = base::ParseDuration(text);
  if (!d) {
    f.findings.push_back(fmt::format("{}: {} does not parse as a duration ({}); the agent uses the default {}", key,
                                     base::JSONQuote(text), d.error().message(),
                                     base::FormatDuration(std::chrono::seconds(default_seconds))));
  }
}

// `as_root`: the plugin runs as root (the agent is a root service).
void CheckExec(const std::string& name, const std::string& exec, bool as_root, ConfigFindings& f) {
  const std::string q = base::JSONQuote(exec);
  if (exec.empty()) {
    f.findings.push_back(fmt::format("plugin {}: exec is empty", name));
    return;
  }
  if (exec.starts_with('-')) {
    // Passed to sudo or systemd-run it would be read as an option, not as a program.
    f.findings.push_back(fmt::format("plugin {}: exec {} begins with \"-\"", name, q));
  }
  if (!exec.starts_with('/')) {
    f.findings.push_back(fmt::format("plugin {}: exec {} is not an absolute path", name, q));
    return;
  }
  struct stat st {};
  if (::stat(exec.c_str(), &st) != 0) {
    f.findings.push_back(fmt::format("plugin {}: exec {}: {}", name, q, base::ErrnoText(errno)));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    f.findings.push_back(fmt::format("plugin {}: exec {} is not a regular file", name, q));
  } else if ((st.st_mode & 0111) == 0) {
    f.findings.push_back(fmt::format("plugin {}: exec {} is not executable", name, q));
  }
  if (S_ISREG(st.st_mode) && as_root) {
    if (auto ok = agent::CheckRootExec(exec); !ok) {
      f.findings.push_back(fmt::format("plugin {}: exec {} {}; the agent refuses to run it as root", name, q,
                                       ok.error().message()));
    }
  }
}

// getpwnam_r returns 0 for an unknown name too and signals it by leaving `found` null, hence both
// tests. A lookup that fails with an error also counts as no such user. `buf` holds the strings
// `pw` points to and can go, since only existence is returned.
bool UserExists(const std::string& user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

ConfigFindings CheckConfig(const agent::AgentConfig& c) {
  ConfigFindings f;
  CheckInterval("agentHardStopInterval", c.AgentHardStopInterval, 25, f);
  CheckInterval("pluginHardStopInterval", c.PluginHardStopInterval, 20, f);
  CheckInterval("pluginHealthCheckInterval", c.PluginHealthCheckInterval, 600, f);
  CheckInterval("pluginInfoUpdateInterval", c.PluginInfoUpdateInterval, 21600, f);
  for (const std::string& e : limits::CheckLimits(c.DefaultPluginLimits)) {
    f.findings.push_back(fmt::format("pluginLimits: {}; the agent ignores it", e));
  }
  for (const auto& [name, p] : c.Plugins) {
    for (const std::string& e : limits::CheckLimits(p.Limits)) {
      f.findings.push_back(fmt::format("plugin {}: limits: {}; the agent ignores it", name, e));
    }
    // The user the agent's launch form runs it as (a scoperun with both elevated and runas runs
    // as root where no scope can be used).
    const agent::LaunchUser who = agent::PluginLaunchUser(p.Elevated, p.RunAs, p.Exec, agent::ExecutorEnv::FromSettings());
    const auto uid = agent::PluginUid(who.root, who.root ? std::string() : who.user, 0);
    CheckExec(name, p.Exec, uid && *uid == 0, f);
    for (const std::string& pattern : p.DisableByShape) {
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(pattern, opts);
      if (!re.ok()) {
        f.findings.push_back(fmt::format("plugin {}: disableByShape pattern {} does not compile: {}", name,
                                         base::JSONQuote(pattern), re.error()));
      }
    }
    if (!p.RunAs.empty() && !UserExists(p.RunAs)) {
      f.findings.push_back(fmt::format("plugin {}: runas user {} does not exist", name, base::JSONQuote(p.RunAs)));
    }
    if (agent::IsReattachWhitelisted(name)) {
      f.notes.push_back(fmt::format("plugin {}: on the reattach whitelist (keeps running across agent restarts)", name));
    }
  }
  return f;
}

namespace {

// Loads as the agent does: each candidate on a fresh record, the first that loads wins, the
// last error when none does. Unlike the agent, nothing is ever written here.
std::optional<agent::AgentConfig> LoadAsTheAgent(const std::vector<std::string>& candidates, std::string& used,
                                                 std::ostream& err) {
  base::Error last;
  for (const std::string& path : candidates) {
    agent::AgentConfig c;
    if (auto st = agent::loadConfig(path, c); !st) {
      last = st.error();
      continue;
    }
    used = path;
    return c;
  }
  err << "kelvanectl: the configuration does not load: " << last.message() << "\n";
  return std::nullopt;
}

int CheckConfigCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1) return UsageError(err, "check-config takes at most one FILE");
  if (!args.empty() && args[0].starts_with('-')) {
    return UsageError(err, fmt::format("check-config: unknown option {}", base::JSONQuote(args[0])));
  }
  auto sources = agent::ConfigSources::FromProcess();
  if (!sources) {
    err << "kelvanectl: " << sources.error().message() << "\n";
    return kExitUsage;
  }
  std::string used;
  std::optional<agent::AgentConfig> loaded =
      LoadAsTheAgent(args.empty() ? sources->Candidates() : std::vector<std::string>{args[0]}, used, err);
  if (!loaded) return kExitUsage;
  out << "configuration: " << used << "\n";
  if (auto packaged = agent::isConfigMergeNeeded(sources->packaged_file, sources->os_name_version())) {
    out << "note: the agent adopts the packaged copy " << sources->packaged_file
        << " at its next start; checking that merged result\n";
    loaded = agent::mergeConfig(*loaded, *std::move(packaged));
  }
  ConfigFindings f = CheckConfig(*loaded);
  for (const auto& line : f.findings) out << line << "\n";
  for (const auto& line : f.notes) out << "note: " << line << "\n";
  if (f.findings.empty()) {
    out << "no findings\n";
    return kExitOK;
  }
  out << f.findings.size() << (f.findings.size() == 1 ? " finding\n" : " findings\n");
  return kExitFindings;
}


// For package removal, once the agent has stopped: the plugins it leaves running for a
// restart would otherwise outlive the package. Each reattachable plugin of the configuration
// has its processes ended (SIGTERM, a grace, SIGKILL, as the agent ends orphans) and its
// reattach record removed.
int EndReattachableCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) return UsageError(err, "end-reattachable takes no argument");
  auto sources = agent::ConfigSources::FromProcess();
  if (!sources) {
    err << "kelvanectl: " << sources.error().message() << "\n";
    return kExitUsage;
  }
  std::string used;
  std::optional<agent::AgentConfig> loaded = LoadAsTheAgent(sources->Candidates(), used, err);
  if (!loaded) return kExitUsage;
  int failures = 0;
  for (const auto& [name, plugin] : loaded->Plugins) {
    if (!agent::IsReattachWhitelisted(name)) continue;
    out << "ending plugin " << name << "\n";
    if (auto st = agent::killOrphans(name, plugin); !st) {
      err << fmt::format("kelvanectl: plugin {}: {}\n", name, st.error().message());
      failures++;
    }
    const std::string record = agent::reattachConfigPath(name);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      err << fmt::format("kelvanectl: plugin {}: {}\n", name, base::SysError("remove", record, errno).message());
      failures++;
    }
  }
  return failures == 0 ? kExitOK : kExitFindings;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, base::Clock& clock) {
  if (args.empty()) return UsageError(err, "no command given");
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out << kUsage;
    return kExitOK;
  }
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
    out << kUsage;
    return kExitOK;
  }
  if (cmd == "status") return Status(rest, out, err, clock);
  if (cmd == "check-config") return CheckConfigCommand(rest, out, err);
  if (cmd == "end-reattachable") return EndReattachableCommand(rest, out, err);
  return UsageError(err, fmt::format("unknown command {}", base::JSONQuote(cmd)));
}

}  // namespace kelvanectl
