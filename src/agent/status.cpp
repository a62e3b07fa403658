#include "agent/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/report.h"
#include "pluginhost/peer.h"
#include "agent/limits/limits.h"
#include "agent/version.h"
#include "base/settings.h"

#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/outside.h"
#include "sdk/common/sdktime.h"

namespace agent {
namespace {

using json = nlohmann::ordered_json;

std::string TimeText(base::Clock::WallTime t) { return base::FormatTime(t, base::TimeLayout::kRFC3339, true); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Field readers that turn a wrong type into an error naming the key.
base::Result<std::string> Text(const json& j, const char* key, bool required = true) {
  // A null value is treated like a missing key: an error when required, otherwise an empty text.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return base::Fail(base::Errorf("status record: missing \"{}\"", key));
    return std::string();
  }
  if (!it->is_string()) return base::Fail(base::Errorf("status record: \"{}\" is not a text", key));
  return it->get<std::string>();
}

// Has two layers: the Result fails on a wrong type, while a missing or null key succeeds with an
// empty optional. Callers must test both before using the number.
base::Result<std::optional<int64_t>> Number(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<int64_t>();
  // A number written with a fraction is refused, even 5.0, since the parser stores it as floating
  // point.
  if (!it->is_number_integer()) return base::Fail(base::Errorf("status record: \"{}\" is not a whole number", key));
  return std::optional<int64_t>(it->get<int64_t>());
}

// The key is required, because Text is called with its default.
base::Result<base::Clock::WallTime> Time(const json& j, const char* key) {
  auto text = Text(j, key);
  if (!text) return base::Fail(text.error());
  auto t = common::ParseRFC3339(*text);
  if (!t) return base::Fail(base::Errorf("status record: \"{}\" is not a time", key));
  return *t;
}

}  // namespace

std::string FormatStatusRecord(const StatusRecord& r) {
  json doc = json::object();
  doc["agentVersion"] = r.agentVersion;
  doc["pid"] = r.pid;
  doc["time"] = TimeText(r.time);
  doc["healthCheckIntervalSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(r.healthCheckInterval).count();
  json plugins = json::array();
  for (const PluginStatusEntry& p : r.plugins) {
    json e = json::object();
    e["name"] = p.name;
    e["desiredState"] = p.desiredState;
    e["foundState"] = p.foundState;
    e["state"] = p.state;
    e["desiredStateReason"] = p.desiredStateReason;
    e["status"] = p.status;
    e["version"] = p.version;
    e["message"] = p.message;
    e["pid"] = p.pid ? json(*p.pid) : json(nullptr);
    e["disabledLocally"] = p.disabledLocally;
    e["disabledReason"] = p.disabledReason;
    // Only where the plugin has a cgroup of its own: older readers never see them.
    if (p.memoryBytes) e["memoryBytes"] = *p.memoryBytes;
    if (p.cpuUsageUsec) e["cpuUsageUsec"] = *p.cpuUsageUsec;
    if (p.cpuPermyriad) e["cpuPermyriad"] = *p.cpuPermyriad;
    plugins.push_back(std::move(e));
  }
  doc["plugins"] = std::move(plugins);
  if (r.lastReport) {
    const ReportOutcome& o = *r.lastReport;
    json rep = json::object();
    rep["time"] = TimeText(o.time);
    rep["outcome"] = o.skipped ? "skipped" : o.notSent ? "notSent" : "sent";
    rep["httpStatus"] = o.httpStatus ? json(*o.httpStatus) : json(nullptr);
    rep["error"] = o.error ? json(*o.error) : json(nullptr);
    doc["lastReport"] = std::move(rep);
  } else {
    doc["lastReport"] = nullptr;
  }
  if (r.stopped) {
    json left = json::array();
    for (const LeftRunningPlugin& p : r.stopped->leftRunning) {
      left.push_back(json{{"name", p.name},
                          {"pid", p.pid ? json(*p.pid) : json(nullptr)},
                          {"reattachable", p.reattachable},
                          {"startTime", p.startTime ? json(*p.startTime) : json(nullptr)}});
    }
    doc["stopped"] = json{{"time", TimeText(r.stopped->time)}, {"leftRunning", std::move(left)}};
  } else {
    doc["stopped"] = nullptr;
  }
  // Plugin messages are outside text: invalid UTF-8 is replaced rather than refused.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

base::Result<StatusRecord> ParseStatusRecord(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("status record: not a JSON object");
  StatusRecord r;
  auto version = Text(doc, "agentVersion");
  if (!version) return base::Fail(version.error());
  r.agentVersion = *version;
  auto pid = Number(doc, "pid");
  if (!pid) return base::Fail(pid.error());
  r.pid = static_cast<int>(pid->value_or(0));
  auto t = Time(doc, "time");
  if (!t) return base::Fail(t.error());
  r.time = *t;
  auto period = Number(doc, "healthCheckIntervalSeconds");
  if (!period) return base::Fail(period.error());
  r.healthCheckInterval = std::chrono::seconds(period->value_or(0));

  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_array()) return base::Fail("status record: \"plugins\" is not a list");
  for (const json& e : *plugins) {
    if (!e.is_object()) return base::Fail("status record: a plugin entry is not an object");
    PluginStatusEntry p;
    struct {
      const char* key;
      std::string* field;
      bool required;
    } texts[] = {{"name", &p.name, true},          {"desiredState", &p.desiredState, false},
                 {"foundState", &p.foundState, false}, {"state", &p.state, false},
                 {"desiredStateReason", &p.desiredStateReason, false}, {"status", &p.status, false},
                 {"version", &p.version, false},    {"message", &p.message, false},
                 {"disabledReason", &p.disabledReason, false}};
    for (const auto& f : texts) {
      auto v = Text(e, f.key, f.required);
      if (!v) return base::Fail(v.error());
      *f.field = *v;
    }
    auto ppid = Number(e, "pid");
    if (!ppid) return base::Fail(ppid.error());
    if (*ppid) p.pid = static_cast<int>(**ppid);
    for (auto [key, field] : {std::pair{"memoryBytes", &p.memoryBytes}, std::pair{"cpuUsageUsec", &p.cpuUsageUsec},
                              std::pair{"cpuPermyriad", &p.cpuPermyriad}}) {
      auto v = Number(e, key);
      if (!v) return base::Fail(v.error());
      *field = *v;
    }
    auto off = e.find("disabledLocally");
    if (off != e.end() && !off->is_null()) {
      if (!off->is_boolean()) return base::Fail("status record: \"disabledLocally\" is not true or false");
      p.disabledLocally = off->get<bool>();
    }
    r.plugins.push_back(std::move(p));
  }

  auto rep = doc.find("lastReport");
  if (rep != doc.end() && !rep->is_null()) {
    if (!rep->is_object()) return base::Fail("status record: \"lastReport\" is not an object");
    ReportOutcome o;
    auto rt = Time(*rep, "time");
    if (!rt) return base::Fail(rt.error());
    o.time = *rt;
    auto outcome = Text(*rep, "outcome");
    if (!outcome) return base::Fail(outcome.error());
    if (*outcome != "sent" && *outcome != "skipped" && *outcome != "notSent") {
      return base::Fail("status record: unknown report outcome");
    }
    o.skipped = *outcome == "skipped";
    o.notSent = *outcome == "notSent";
    auto code = Number(*rep, "httpStatus");
    if (!code) return base::Fail(code.error());
    if (*code) o.httpStatus = static_cast<int>(**code);
    auto err = Text(*rep, "error", false);
    if (!err) return base::Fail(err.error());
    if (!err->empty()) o.error = *err;
    r.lastReport = o;
  }

  auto stopped = doc.find("stopped");
  if (stopped != doc.end() && !stopped->is_null()) {
    if (!stopped->is_object()) return base::Fail("status record: \"stopped\" is not an object");
    AgentStopped st;
    auto at = Time(*stopped, "time");
    if (!at) return base::Fail(at.error());
    st.time = *at;
    auto left = stopped->find("leftRunning");
    if (left != stopped->end() && !left->is_null()) {
      if (!left->is_array()) return base::Fail("status record: \"leftRunning\" is not a list");
      for (const json& e : *left) {
        if (!e.is_object()) return base::Fail("status record: a leftRunning entry is not an object");
        LeftRunningPlugin p;
        auto name = Text(e, "name");
        if (!name) return base::Fail(name.error());
        p.name = *name;
        auto lpid = Number(e, "pid");
        if (!lpid) return base::Fail(lpid.error());
        if (*lpid) p.pid = static_cast<int>(**lpid);
        // Records of earlier agents list reattachable plugins only and do not say so.
        if (auto r = e.find("reattachable"); r != e.end() && r->is_boolean()) p.reattachable = r->get<bool>();
        auto start = Number(e, "startTime");
        if (!start) return base::Fail(start.error());
        if (*start) p.startTime = static_cast<unsigned long long>(**start);
        st.leftRunning.push_back(std::move(p));
      }
    }
    r.stopped = std::move(st);
  }
  return r;
}

bool InDesiredState(const PluginStatusEntry& e) {
  if (e.disabledLocally) return true;
  const bool running = EqualFold(e.status, "running") || EqualFold(e.status, "starting");
  if (e.desiredState == "Enable") return running;
  if (e.desiredState == "Disable") return !running;
  return e.desiredStateReason.empty();
}

// Writes a temporary file beside the target and renames it over the target. Both must be in the
// same folder, since rename replaces a file atomically only within one file system. Each failure
// after the file is created removes it again, and the old record stays in place.
base::Status WriteStatusFile(const std::string& path, std::string_view content) {
  // Atomic, so threads writing at the same time get different names; the pid keeps processes
  // apart.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  // A bare file name has no parent path; its folder is the current one.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string tmp;
  int fd = -1;
  // Errors name the record, not the temporary file: the name changes at every write and the
  // writer logs each distinct error once.
  // A name of our own each time: a leftover of an earlier crash or a planted file only makes
  // us pick the next name, and a planted link is never followed.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // For "status.json", pid 42 and counter 0 this gives ".status.json.42.0.tmp" in the target's
    // folder. The counter moves on at each attempt, so a retry tries a new name.
    tmp = (dir / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter++)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name already taken is worth another try; a missing folder or denied access would fail
    // the same way each time.
    if (fd < 0 && errno != EEXIST) return base::Fail(base::SysError("create temporary file for", path, errno));
  }
  if (fd < 0) return base::Fail(base::SysError("create temporary file for", path, EEXIST));
  // The error number comes in as an argument, so it is read before close and unlink can overwrite
  // errno.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError(op, path, err));
  };
  // The umask must not narrow what readers without privileges rely on.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  if (auto w = base::WriteAll(fd, content); !w) return fail("write", w.error().code());
  // Must come before the rename: otherwise a system crash could leave the final name on a file
  // whose data never reached the disk.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // Does not use the fail helper, which would close again: after a failed close on Linux the
  // descriptor is already released, and its number may belong to another thread's file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("rename", path, err));
  }
  // The prefix, here ".status.json.", must stay the same as the start of the temporary names
  // above, up to the pid.
  base::RemoveTemporariesOfDeadProcesses(dir.string(), "." + target.filename().string() + ".");
  return {};
}

bool StatusFileWriter::Write(const std::string& path, const StatusRecord& record) {
  base::Status st = WriteStatusFile(path, FormatStatusRecord(record));
  if (st) return true;
  std::lock_guard lk(mu_);
  // insert reports true only for a message not seen before, so a lasting failure is logged once,
  // not at each pass. The set is not cleared by a successful write.
  if (logged_.insert(st.error().message()).second) {
    base::Logf("failed to write status record: {}", st.error().message());
  }
  return false;
}

}  // namespace agent

// The agent's side: the outcome store and the record written at the end of a pass.
namespace agent {

void Agent::noteReportOutcome(const ReportOutcome& outcome) {
  std::lock_guard lk(report_mu_);
  last_report_ = outcome;
}

// Returns a copy, so the caller can read and change it without the lock.
std::optional<ReportOutcome> Agent::lastReportOutcome() const {
  std::lock_guard lk(report_mu_);
  return last_report_;
}

// A report error may carry the control plane's answer; the record keeps its start.
constexpr size_t kMaxRecordedError = 1024;

void Agent::writeStatusRecord(std::vector<PluginStatusEntry> plugins, std::optional<AgentStopped> stopped) {
  // The stop sequence's last record runs outside the agent lock and lists no plugins.
  if (!stopped) {
    std::lock_guard lk(entries_mu_);
    lastStatusEntries = plugins;
  }
  if (!statusRecord) return;
  // Held across the write: a pass that ends after the stop sequence must not bury its record.
  std::lock_guard lk(status_mu_);
  if (status_stopped_) return;
  status_stopped_ = stopped.has_value();
  StatusRecord record;
  record.agentVersion = kAgentVersion;
  record.pid = static_cast<int>(::getpid());
  record.time = clock().Now();
  // The period as the scheduler runs it: at least one second, in whole seconds.
  record.healthCheckInterval = scheduler::Every(config.getHealthCheckInterval()).Delay();
  // Plugin answers, rule reasons and the control plane's errors are outside text: escaped
  // here, so neither the file nor a terminal showing it gets a control character.
  // The texts are cut as the report cuts them (status and version 128 bytes, the message 1024),
  // with a mark saying how much more the plugin sent.
  for (PluginStatusEntry& p : plugins) {
    p.status = base::OutsideText(p.status, kMaxStatusBytes);
    p.version = base::OutsideText(p.version, kMaxVersionBytes);
    p.message = base::OutsideText(p.message, kMaxMessageBytes);
    p.disabledReason = base::OutsideText(p.disabledReason, kMaxMessageBytes);
    p.desiredStateReason = base::OutsideText(p.desiredStateReason, kMaxMessageBytes);
  }
  if (stopped) {
    // With the start time a reader can tell the process from a later one under the same pid.
    for (LeftRunningPlugin& p : stopped->leftRunning) {
      if (p.pid && !p.startTime) {
        if (auto id = pluginhost::ReadProcessIdentity(base::GetSettings().proc_root, *p.pid)) p.startTime = id->start_time;
      }
    }
  }
  for (PluginStatusEntry& p : plugins) {
    if (!p.pid) continue;
    if (auto u = limits::Default().Sample(*p.pid, clock().Monotonic())) {
      p.memoryBytes = static_cast<int64_t>(u->memory_bytes);
      p.cpuUsageUsec = static_cast<int64_t>(u->cpu_usec);
      if (u->cpu_permyriad) p.cpuPermyriad = static_cast<int64_t>(*u->cpu_permyriad);
    }
  }
  record.plugins = std::move(plugins);
  record.lastReport = lastReportOutcome();
  if (record.lastReport && record.lastReport->error) {
    record.lastReport->error = base::OutsideText(*record.lastReport->error, kMaxRecordedError);
  }
  record.stopped = std::move(stopped);
  status_writer_.Write(statusFile.empty() ? base::GetSettings().status_file : statusFile, record);
}

}  // namespace agent
