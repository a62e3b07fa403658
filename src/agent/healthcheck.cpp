#include "agent/healthcheck.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/common/clients/clients.h"
#include "agent/orphans.h"
#include "agent/rules.h"
#include "pluginkit/plugin.h"
#include "agent/whitelist.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/outside.h"
#include "base/settings.h"
#include "pluginkit/plugin.h"

namespace agent {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What a plugin's answer may take of the pass's texts: more than the report's limits (128
// bytes for version and status, 1024 for the message, cut by the report itself), so the
// report gets exactly its first bytes, and little enough that no answer makes them large.
constexpr size_t kMaxVersion = 1024;
constexpr size_t kMaxStatus = 1024;
constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxMessages = 16;
constexpr size_t kMaxErrorText = 1024;
// What of them the log line shows.
constexpr size_t kLoggedVersion = 128;
constexpr size_t kLoggedStatus = 128;
constexpr size_t kLoggedMessages = 1024;

std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  const size_t n = std::min(messages.size(), kMaxMessages);
  for (size_t i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += base::CutText(messages[i], kMaxMessage);
  }
  if (messages.size() > n) out += fmt::format(" …[cut {} messages]", messages.size() - n);
  return out;
}

// Whether `err` is a plugin call that ran out of its deadline.
bool TimedOut(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == pluginkit::kRpcErrorKind && e->code() == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) {
      return true;
    }
  }
  return false;
}

// The count of passes of the hung-plugin rule (KELVANE_PLUGIN_HUNG_PASSES); 0 is off.
int HungPasses() {
  const std::string& text = base::GetSettings().plugin_hung_passes;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 0 || n > 1000000) {
    base::Logf("ignoring hung plugin passes {}, using 3", base::Quote(text));
    return 3;
  }
  return static_cast<int>(n);
}

}  // namespace

void Agent::fillDefaultRuntime() {
  PluginRuntime& rt = runtime_;
  // The agent outlives every pass, and passes are the only callers: plain references suffice.
  if (!rt.isPluginDisabled) {
    rt.isPluginDisabled = [this](const std::string& name, const PluginConfig& entry) {
      disabledResult r = agent::isPluginDisabled(name, entry, RuleContext::ForProcess(getMetadataClient()));
      return std::make_pair(r.disabled, r.message);
    };
  }
  if (!rt.pluginDesiredState) {
    rt.pluginDesiredState = [this](const std::string& name) {
      return agent::pluginDesiredState(name, RuleContext::ForProcess(getMetadataClient()));
    };
  }
  if (!rt.reattachPlugin) {
    rt.reattachPlugin = [](const std::string& name, const PluginConfig& entry) {
      base::Result<std::shared_ptr<Plugin>> p = agent::reattachPlugin(name, entry);
      if (!p) return StartedPlugin{nullptr, p.error()};
      return StartedPlugin{*p, std::nullopt};
    };
  }
  if (!rt.startNewPlugin) {
    rt.startNewPlugin = [](const std::string& name, const PluginConfig& entry) {
      return agent::startNewPlugin(name, entry);
    };
  }
  if (!rt.killOrphans) {
    // Failures are logged where they happen; the launch goes on regardless.
    rt.killOrphans = [](const std::string& name, const PluginConfig& entry) { (void)agent::killOrphans(name, entry); };
  }
  if (!rt.startPlugin) rt.startPlugin = [](const std::string& name, Plugin& p) { return agent::startPlugin(name, p); };
  if (!rt.stopPlugin) rt.stopPlugin = [](const std::string& name, Plugin& p) { return agent::stopPlugin(name, p); };
  if (!rt.desiredStateProblem) {
    // Only a client the pass has used can say what went wrong; none is made here.
    rt.desiredStateProblem = [this]() -> std::string {
      if (!metadataClient) return {};
      auto problem = metadataClient->Problem();
      return problem ? problem->message() : std::string();
    };
  }
  if (!rt.updatePluginInfo) {
    rt.updatePluginInfo = [this](const std::vector<instanceagent::Plugin>& records) { (void)updatePluginInfo(records); };
  }
}

instancemetadata::Client& Agent::getMetadataClient() {
  if (!metadataClient) {
    metadataClient = instancemetadata::NewClient();
    clients::SetAuthEndpoint(metadataClient.get());
  }
  return *metadataClient;
}

std::string fmtHealthCheck(const std::string& version, const std::string& status, const std::string& messages,
                           const base::Error* err) {
  if (!messages.empty()) {
    return fmt::format("status:[{}] version:[{}] Messages:[{}] err:[{}]", status, version, messages,
                       base::ErrText(err));
  }
  return fmt::format("status:[{}] version:[{}] err:[{}]", status, version, base::ErrText(err));
}

FoundPlugin pluginExecutor::getPluginState(Agent& agent, const std::string& name) {
  FoundPlugin found;
  std::shared_ptr<Plugin> plugin = agent.GetPlugin(name);
  std::string version = "v0.0.0";
  std::string status = "yet to start";
  std::string joined;
  std::optional<base::Error> err;
  bool exited = false;
  if (plugin) {
    base::Result<pluginkit::PluginStatus> st = plugin->Status();
    if (st) {
      version = base::CutText(st->version, kMaxVersion);
      status = base::CutText(st->status, kMaxStatus);
      joined = JoinMessages(st->messages);
    } else {
      version.clear();
      status.clear();
      // The plugin's own error text comes back inside the call's error.
      err = base::Error(base::CutText(st.error().message(), kMaxErrorText), st.error().code());
      err->WithCause(st.error());
    }
    exited = plugin->Exited();
    found.timedOut = !st && !exited && TimedOut(st.error());
  }
  std::optional<base::Error> shown;
  if (err) shown.emplace(base::EscapeControls(err->message()));
  found.description = fmtHealthCheck(base::OutsideText(version, kLoggedVersion), base::OutsideText(status, kLoggedStatus),
                                     base::OutsideText(joined, kLoggedMessages), shown ? &*shown : nullptr);
  found.record.Name = name;
  found.record.Version = version;
  found.record.Status = status;
  found.record.Message = (joined.empty() && err) ? err->message() : joined;

  using health::PluginState;
  if (!plugin) {
    found.state = PluginState::notStarted;
  } else if (err && exited) {
    found.state = PluginState::exited;
  } else if (!exited && EqualFold(status, "notStarted")) {
    found.state = PluginState::stopped;
  } else if (EqualFold(status, "notStarted")) {
    found.state = PluginState::notStarted;
  } else if (EqualFold(status, "stopped")) {
    found.state = PluginState::stopped;
  } else if (EqualFold(status, "running") || EqualFold(status, "starting") || EqualFold(status, "error")) {
    found.state = PluginState::running;
  } else {
    found.state = PluginState::unknown;
  }
  return found;
}

instanceagent::Plugin pluginExecutor::healthCheckPlugin(Agent& agent, const std::string& name,
                                                        const PluginConfig& entry) {
  const PluginRuntime& rt = agent.runtime();
  const instancemetadata::DesiredState desired = rt.pluginDesiredState(name);
  FoundPlugin found = getPluginState(agent, name);
  base::Logf("health check of plugin:[{}], desiredState:[{}], currentState:[{}], {}", name,
             instancemetadata::String(desired), health::String(found.state), found.description);
  lastCheck_ = {instancemetadata::String(desired), health::String(found.state), false};
  checkHung(agent, name, found.timedOut);

  using health::PluginState;
  using instancemetadata::DesiredState;
  if (desired == DesiredState::Enable &&
      (found.state == PluginState::notStarted || found.state == PluginState::exited)) {
    launch(agent, name, entry, found.state == PluginState::exited, found.record);
    lastCheck_.acted = true;
  } else if (desired == DesiredState::Disable && found.state == PluginState::running) {
    if (auto plugin = agent.GetPlugin(name)) {
      // Asked to stop, it may well exit: that is no crash to recover from.
      agent.exitRelaunch().Expect(*plugin);
      rt.stopPlugin(name, *plugin);
      lastCheck_.acted = true;
    }
  } else if (desired == DesiredState::Enable && found.state == PluginState::stopped) {
    if (auto plugin = agent.GetPlugin(name)) {
      rt.startPlugin(name, *plugin);
      lastCheck_.acted = true;
    }
  }
  return found.record;
}

void pluginExecutor::checkHung(Agent& agent, const std::string& name, bool timedOut) {
  std::shared_ptr<Plugin> plugin = agent.GetPlugin(name);
  auto& [handle, passes] = timedOutPasses_[name];
  if (handle != plugin.get()) passes = 0;
  handle = plugin.get();
  passes = timedOut ? passes + 1 : 0;
  const int limit = HungPasses();
  if (!plugin || limit == 0 || passes < limit) return;
  // A live process that answers nothing in time is stuck; ending it lets the next pass find it
  // exited and relaunch it through its breaker.
  base::Logf("plugin:[{}] is hung: its status call ran out of time in {} passes in a row, killing it", name, passes);
  passes = 0;
  agent.exitRelaunch().Expect(*plugin);  // the agent's own kill: the next pass relaunches it
  plugin->Kill(agent.config.getPluginHardStopInterval(), ExecSignal::SigKillPGID);
}

void pluginExecutor::launch(Agent& agent, const std::string& name, const PluginConfig& entry, bool relaunch,
                            instanceagent::Plugin& record) {
  const PluginRuntime& rt = agent.runtime();
  auto breaker = agent.circuitBreakers.GetDefaultCircuitBreaker(name);
  circuitbreaker::Outcome outcome = breaker->Execute([&]() -> circuitbreaker::Outcome {
    StartedPlugin last;
    bool launched = false;
    if (IsReattachWhitelisted(name)) {
      base::Logf("attempting reattach plugin:[{}] ", name);
      last = rt.reattachPlugin(name, entry);
      launched = !last.error.has_value();
    }
    if (!launched) {
      rt.killOrphans(name, entry);
      if (relaunch) {
        base::Logf("relaunch plugin:[{}]", name);
      } else {
        base::Logf("starting plugin:[{}] ", name);
      }
      last = rt.startNewPlugin(name, entry);
    }
    if (!last.error) {
      record.Status = "running";
      base::Logf("started plugin:[{}]", name);
    }
    if (last.plugin) {
      agent.SetPlugin(name, last.plugin);
      agent.exitRelaunch().Watch(name, last.plugin);
    }
    return circuitbreaker::Outcome{{}, last.error};
  });
  if (outcome.err) {
    record.Status = "error";
    std::string text =
        fmt::format("failed to start plugin:[{}] err: {}", name, base::CutText(outcome.err->message(), kMaxErrorText));
    base::Logf("{}", base::EscapeControls(text));
    if (!record.Message || record.Message->empty()) record.Message = text;
  }
}

void pluginExecutor::Run() {
  std::shared_ptr<Agent> agent = agent_.lock();
  if (!agent) {
    base::Logf("Agent cannot be nil");
    return;
  }
  // The warm-up runs once per process. A run arriving while it is under way waits for it; a
  // fatal error inside it ends the step for good (no second try, no pause), and a stop during
  // the pause ends the wait and the run: the agent is going away.
  {
    std::lock_guard lk(once_mu_);
    if (!once_done_) {
      once_done_ = true;
      healthCheckPlugins(false);
      if (!agent->clock().SleepFor(agent->firstPassPause(), agent->stopping.get_token())) return;
    }
  }
  healthCheckPlugins(true);
}

std::optional<std::pair<instanceagent::Plugin, PluginStatusEntry>> pluginExecutor::checkPlugin(
    Agent& agent, const std::string& name, const PluginConfig& entry) {
  const PluginRuntime& rt = agent.runtime();
  auto [disabled, reason] = rt.isPluginDisabled(name, entry);
  if (disabled) {
    base::Logf("{} {}, skipping starting it.", name, base::EscapeControls(reason));
    instanceagent::Plugin record;
    record.Name = name;
    record.Version = "NA";
    record.Status = "disabled";
    record.Message = reason;
    return std::make_pair(std::move(record),
                          PluginStatusEntry{.name = name, .status = "disabled", .version = "NA", .message = reason,
                                            .disabledLocally = true, .disabledReason = reason});
  }
  if (agent.stopping.stop_requested()) {
    base::Logf("agent is stopping, so skipping health check.");
    return std::nullopt;
  }
  instanceagent::Plugin r = healthCheckPlugin(agent, name, entry);
  std::shared_ptr<Plugin> handle = agent.GetPlugin(name);
  PluginStatusEntry e{.name = name, .desiredState = lastCheck_.desired, .foundState = lastCheck_.found,
                      .state = lastCheck_.found, .status = r.Status.value_or(""), .version = r.Version.value_or(""),
                      .message = r.Message.value_or(""), .pid = handle ? handle->Pid() : std::nullopt};
  if (lastCheck_.acted) {
    // The record shows the plugin as the pass left it: asked again after the launch, start or
    // stop, so it agrees with the process table and with what the next pass will report. A
    // launch that failed keeps the pass's error as its text.
    FoundPlugin after = getPluginState(agent, name);
    e.state = health::String(after.state);
    if (r.Status.value_or("") != "error") {
      e.status = after.record.Status.value_or("");
      e.version = after.record.Version.value_or("");
      e.message = after.record.Message.value_or("");
    }
  }
  if (lastCheck_.desired == instancemetadata::String(instancemetadata::DesiredState::Unknown) &&
      rt.desiredStateProblem) {
    e.desiredStateReason = rt.desiredStateProblem();
  }
  return std::make_pair(std::move(r), std::move(e));
}

void Agent::exitCheck(const std::string& name) {
  std::shared_ptr<Agent> self = weak_from_this().lock();
  if (!self) return;
  // Never beside a pass: passes hold the lock for their whole length.
  std::lock_guard lk(lock);
  if (stopping.stop_requested()) return;
  auto it = config.Plugins.find(name);
  if (it == config.Plugins.end()) return;
  // A pass since the exit has already dealt with it.
  std::shared_ptr<Plugin> handle = GetPlugin(name);
  if (!handle || !handle->Exited()) return;
  if (!exit_executor_) exit_executor_ = NewPluginExecutor(self);
  auto checked = exit_executor_->checkPlugin(*this, name, it->second);
  if (!checked) return;
  std::vector<PluginStatusEntry> entries = lastStatusEntries;
  auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  if (at != entries.end()) {
    *at = std::move(checked->second);
  } else {
    entries.push_back(std::move(checked->second));
  }
  writeStatusRecord(std::move(entries));
}

void pluginExecutor::healthCheckPlugins(bool report) {
  std::shared_ptr<Agent> agent = agent_.lock();
  if (!agent) {
    base::Logf("Agent cannot be nil");
    return;
  }
  std::lock_guard lk(agent->lock);
  base::Logf("=========health check=========");
  const PluginRuntime& rt = agent->runtime();
  std::vector<instanceagent::Plugin> records;
  records.reserve(pluginNames_.size());
  std::vector<PluginStatusEntry> entries;
  for (const std::string& name : pluginNames_) {
    auto it = agent->config.Plugins.find(name);
    if (it == agent->config.Plugins.end()) continue;
    auto checked = checkPlugin(*agent, name, it->second);
    if (!checked) return;
    records.push_back(std::move(checked->first));
    entries.push_back(std::move(checked->second));
  }
  if (report) rt.updatePluginInfo(records);
  agent->writeStatusRecord(std::move(entries));
}

}  // namespace agent
