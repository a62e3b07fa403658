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

namespace agent {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ' ';
    out += m;
  }
  return out;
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
      version = st->version;
      status = st->status;
      joined = JoinMessages(st->messages);
    } else {
      version.clear();
      status.clear();
      err = st.error();
    }
    exited = plugin->Exited();
  }
  found.description = fmtHealthCheck(version, status, joined, err ? &*err : nullptr);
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
  lastCheck_ = {instancemetadata::String(desired), health::String(found.state)};

  using health::PluginState;
  using instancemetadata::DesiredState;
  if (desired == DesiredState::Enable &&
      (found.state == PluginState::notStarted || found.state == PluginState::exited)) {
    launch(agent, name, entry, found.state == PluginState::exited, found.record);
  } else if (desired == DesiredState::Disable && found.state == PluginState::running) {
    if (auto plugin = agent.GetPlugin(name)) {
      // Asked to stop, it may well exit: that is no crash to recover from.
      agent.exitRelaunch().Expect(*plugin);
      rt.stopPlugin(name, *plugin);
    }
  } else if (desired == DesiredState::Enable && found.state == PluginState::stopped) {
    if (auto plugin = agent.GetPlugin(name)) rt.startPlugin(name, *plugin);
  }
  return found.record;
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
    std::string text = fmt::format("failed to start plugin:[{}] err: {}", name, outcome.err->message());
    base::Logf("{}", text);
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
    base::Logf("{} {}, skipping starting it.", name, reason);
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
  PluginStatusEntry e{.name = name, .desiredState = lastCheck_.first, .foundState = lastCheck_.second,
                      .status = r.Status.value_or(""), .version = r.Version.value_or(""),
                      .message = r.Message.value_or(""), .pid = handle ? handle->Pid() : std::nullopt};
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
