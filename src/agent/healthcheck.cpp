#include "agent/healthcheck.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/common/clients/clients.h"
#include "agent/common/control/service_logger.h"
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
  // At most 16 messages are joined, each cut to kMaxMessage: of 20 messages the last 4 are left
  // out and the text ends in "[cut 4 messages]".
  const size_t n = std::min(messages.size(), kMaxMessages);
  for (size_t i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += base::CutText(messages[i], kMaxMessage);
  }
  if (messages.size() > n) out += fmt::format(" …[cut {} messages]", messages.size() - n);
  return out;
}

// Whether `err` is a plugin call that ran out of its deadline, or found nothing answering
// (Unavailable): asked of a process that is still alive, both mean no answer from it (a live
// pid that no longer serves the contract, such as one that replaced its program, is as good as
// hung).
bool TimedOut(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == pluginkit::kRpcErrorKind && (e->code() == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED) ||
                                                  e->code() == static_cast<int>(grpc::StatusCode::UNAVAILABLE))) {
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
  // "5" gives 5, while "", "5x", "-1" and "2000000" give 3. The empty text needs its own test,
  // since strtol leaves end at its terminator as if all had been read. A number too large for long
  // is clamped by strtol and fails the upper bound.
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
      std::lock_guard lk(metadataLock);
      disabledResult r = agent::isPluginDisabled(name, entry, RuleContext::ForProcess(getMetadataClient()));
      return std::make_pair(r.disabled, r.message);
    };
  }
  if (!rt.pluginDesiredState) {
    rt.pluginDesiredState = [this](const std::string& name) {
      std::lock_guard lk(metadataLock);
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
      std::lock_guard lk(metadataLock);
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
  std::lock_guard lk(metadataLock);
  if (!metadataClient) {
    metadataClient = instancemetadata::NewClient();
    if (metadata_in_pass_) metadataClient->BeginPass();
    clients::SetAuthEndpoint(metadataClient.get());
  }
  return *metadataClient;
}

void Agent::beginMetadataPass() {
  std::lock_guard lk(metadataLock);
  metadata_in_pass_ = true;
  if (metadataClient) metadataClient->BeginPass();
}

void Agent::endMetadataPass() {
  std::lock_guard lk(metadataLock);
  metadata_in_pass_ = false;
  if (metadataClient) metadataClient->EndPass();
}

PluginSlot* Agent::slot(const std::string& name) {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : it->second.get();
}

bool Agent::startPluginWork(PluginSlot& slot, const std::string& name, std::function<void()> work,
                            bool exitCheckIfBusy) {
  {
    std::lock_guard lk(slot.mu);
    if (slot.busy) {
      if (exitCheckIfBusy) slot.exitCheckPending = true;
      return false;
    }
    slot.busy = true;
  }
  // The task holds the agent, which lives for the process anyway; the stop sequence does not
  // wait for it (a plugin call in it ends at its deadline).
  std::thread([self = shared_from_this(), &slot, name, work = std::move(work)] {
    work();
    std::unique_lock lk(slot.mu);
    while (slot.exitCheckPending) {
      slot.exitCheckPending = false;
      lk.unlock();
      self->exitCheckNow(name);
      lk.lock();
    }
    slot.busy = false;
    slot.cv.notify_all();
  }).detach();
  return true;
}

void Agent::waitForPluginWork() {
  for (auto& [_, s] : slots_) {
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return !s->busy; });
  }
}

std::shared_ptr<circuitbreaker::CircuitBreaker> Agent::breaker(const std::string& name) {
  std::lock_guard lk(breakers_mu_);
  return circuitBreakers.GetDefaultCircuitBreaker(name);
}

void Agent::writePassRecord(std::vector<PluginStatusEntry> entries,
                            const std::function<void(std::vector<PluginStatusEntry>&)>& fixup) {
  std::lock_guard update(record_update_mu_);
  fixup(entries);
  writeStatusRecord(std::move(entries));
}

void Agent::updateStatusEntry(PluginStatusEntry entry) {
  std::lock_guard update(record_update_mu_);
  std::vector<PluginStatusEntry> entries;
  {
    std::lock_guard lk(entries_mu_);
    entries = lastStatusEntries;
  }
  auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == entry.name; });
  if (at != entries.end()) {
    *at = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  writeStatusRecord(std::move(entries));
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
    PluginSlot* slot = agent.slot(name);
    auto setAsking = [&](bool on) {
      if (!slot) return;
      std::lock_guard lk(slot->mu);
      slot->asking = on;
    };
    setAsking(true);
    const base::Clock::MonoTime asked = agent.clock().Monotonic();
    base::Result<pluginkit::PluginStatus> st = plugin->Status();
    // An answer that came after the pass stopped waiting for it is no better than none.
    const bool late = agent.clock().Monotonic() - asked >= agent.pluginWait();
    setAsking(false);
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
    found.timedOut = !exited && ((!st && TimedOut(st.error())) || late);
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
                                                        const PluginConfig& entry,
                                                        CheckStates* states) {
  const PluginRuntime& rt = agent.runtime();
  const instancemetadata::DesiredState desired = rt.pluginDesiredState(name);
  FoundPlugin found = getPluginState(agent, name);
  base::Logf("health check of plugin:[{}], desiredState:[{}], currentState:[{}], {}", name,
             instancemetadata::String(desired), health::String(found.state), found.description);
  CheckStates local;
  CheckStates& st = states ? *states : local;
  st = {instancemetadata::String(desired), health::String(found.state), false};
  if (PluginSlot* slot = agent.slot(name)) {
    std::lock_guard lk(slot->mu);
    slot->interim = found.record;
  }
  checkHung(agent, name, found.timedOut);

  using health::PluginState;
  using instancemetadata::DesiredState;
  if (desired == DesiredState::Enable &&
      (found.state == PluginState::notStarted || found.state == PluginState::exited)) {
    launch(agent, name, entry, found.state == PluginState::exited, found.record);
    st.acted = true;
  } else if (desired == DesiredState::Disable && found.state == PluginState::running) {
    if (auto plugin = agent.GetPlugin(name)) {
      // Asked to stop, it may well exit: that is no crash to recover from.
      agent.exitRelaunch().Expect(*plugin);
      rt.stopPlugin(name, *plugin);
      st.acted = true;
    }
  } else if (desired == DesiredState::Enable && found.state == PluginState::stopped) {
    if (auto plugin = agent.GetPlugin(name)) {
      rt.startPlugin(name, *plugin);
      st.acted = true;
    }
  }
  return found.record;
}

void pluginExecutor::checkHung(Agent& agent, const std::string& name, bool timedOut, bool inBackground) {
  std::shared_ptr<Plugin> plugin = agent.GetPlugin(name);
  const int limit = HungPasses();
  int counted = 0;
  {
    std::lock_guard lk(hung_mu_);
    auto& [handle, passes] = timedOutPasses_[name];
    if (handle != plugin.get()) passes = 0;
    handle = plugin.get();
    passes = timedOut ? passes + 1 : 0;
    if (!plugin || limit == 0 || passes < limit) return;
    counted = passes;
    passes = 0;
  }
  // A live process that answers nothing in time is stuck; ending it lets the next pass find it
  // exited and relaunch it through its breaker.
  base::Logf("plugin:[{}] is hung: its status call ran out of time in {} passes in a row, killing it", name, counted);
  agent.exitRelaunch().Expect(*plugin);  // the agent's own kill: the next pass relaunches it
  const base::Duration hard_stop = agent.config.getPluginHardStopInterval();
  if (!inBackground) {
    plugin->Kill(hard_stop, ExecSignal::SigKillPGID);
    return;
  }
  // The pass does not wait for the kill: the handle keeps itself alive in the task.
  std::thread([plugin, hard_stop] { plugin->Kill(hard_stop, ExecSignal::SigKillPGID); }).detach();
}

void pluginExecutor::launch(Agent& agent, const std::string& name, const PluginConfig& entry, bool relaunch,
                            instanceagent::Plugin& record) {
  const PluginRuntime& rt = agent.runtime();
  auto breaker = agent.breaker(name);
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
      // This pass launches what is missing but does not report, as its records hold no version for
      // plugins it has just launched. The pause gives them time to come up before the reporting
      // pass asks them.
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
  CheckStates states;
  instanceagent::Plugin r = healthCheckPlugin(agent, name, entry, &states);
  std::shared_ptr<Plugin> handle = agent.GetPlugin(name);
  PluginStatusEntry e{.name = name, .desiredState = states.desired, .foundState = states.found,
                      .state = states.found, .status = r.Status.value_or(""), .version = r.Version.value_or(""),
                      .message = r.Message.value_or(""), .pid = handle ? handle->Pid() : std::nullopt};
  if (states.acted) {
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
  if (states.desired == instancemetadata::String(instancemetadata::DesiredState::Unknown) &&
      rt.desiredStateProblem) {
    e.desiredStateReason = rt.desiredStateProblem();
  }
  return std::make_pair(std::move(r), std::move(e));
}

void Agent::exitCheck(const std::string& name) {
  if (stopping.stop_requested()) return;
  PluginSlot* s = slot(name);
  if (!s) return;
  // A check of the plugin under way runs this one when it ends: never beside it.
  (void)startPluginWork(*s, name, [this, name] { exitCheckNow(name); }, true);
}

void Agent::exitCheckNow(const std::string& name) {
  struct Done {
    std::atomic<int>& n;
    ~Done() { ++n; }
  } done{exit_checks_done_};
  std::shared_ptr<Agent> self = weak_from_this().lock();
  if (!self) return;
  if (stopping.stop_requested()) return;
  auto it = config.Plugins.find(name);
  if (it == config.Plugins.end()) return;
  // A check since the exit has already dealt with it.
  std::shared_ptr<Plugin> handle = GetPlugin(name);
  if (!handle || !handle->Exited()) return;
  std::shared_ptr<pluginExecutor> executor;
  {
    std::lock_guard lk(exit_executor_mu_);
    if (!exit_executor_) exit_executor_ = NewPluginExecutor(self);
    executor = exit_executor_;
  }
  auto checked = executor->checkPlugin(*this, name, it->second);
  if (!checked) return;
  if (PluginSlot* s = slot(name)) {
    std::lock_guard lk(s->mu);
    s->last = *checked;
  }
  updateStatusEntry(std::move(checked->second));
}

std::optional<std::pair<instanceagent::Plugin, PluginStatusEntry>> pluginExecutor::passCheck(
    Agent& agent, const std::string& name, const PluginConfig& entry) {
  PluginSlot* slot = agent.slot(name);
  if (!slot) return checkPlugin(agent, name, entry);
  // What the report and the record say of a plugin whose check this pass cannot have: the
  // record its check under way built before acting, else what its last check gave.
  auto standIn = [&](std::unique_lock<std::mutex>& lk) {
    (void)lk;
    std::pair<instanceagent::Plugin, PluginStatusEntry> r;
    if (slot->last) r = *slot->last;
    if (slot->interim) r.first = *slot->interim;
    if (!slot->last && !slot->interim) {
      r.first.Name = name;
      r.first.Version = "";
      r.first.Status = "unknown";
      r.first.Message = "";
      r.second = PluginStatusEntry{.name = name, .status = "unknown"};
    }
    return r;
  };
  std::uint64_t id = 0;
  {
    std::unique_lock lk(slot->mu);
    // Work of the plugin's own under way (an exit check's relaunch, or a check an earlier pass
    // went on without) gets the same wait as a check of this pass.
    agent.clock().WaitFor(slot->cv, lk, agent.pluginWait(), [&] { return !slot->busy; });
    if (slot->busy) {
      const bool asking = slot->asking;
      auto r = standIn(lk);
      lk.unlock();
      base::Logf("health check of plugin:[{}] skipped in this pass: its last check is still under way", name);
      // Still waiting on the plugin's Status from an earlier pass: one more pass without an answer.
      if (asking) checkHung(agent, name, true, true);
      return r;
    }
    id = ++slot->started;
    slot->interim.reset();
  }
  // The check may outlive this pass: it holds the executor when it can.
  std::shared_ptr<pluginExecutor> keep = weak_from_this().lock();
  const bool started = agent.startPluginWork(*slot, name, [this, keep, &agent, slot, name, &entry, id] {
    std::optional<std::pair<instanceagent::Plugin, PluginStatusEntry>> r;
    std::exception_ptr failure;
    std::string failureText;
    try {
      r = checkPlugin(agent, name, entry);
    } catch (...) {
      failureText = control::CurrentErrorText();
      // A fatal error belongs to the pass: it is raised again there, as if the check had run
      // in the pass's own task.
      failure = std::current_exception();
    }
    bool leftBehind = false;
    {
      std::lock_guard lk(slot->mu);
      slot->finished = id;
      slot->failure = failure;
      slot->endedStopping = !r;
      if (r) slot->last = *r;
      slot->interim.reset();
      leftBehind = slot->leftBehind == id;
    }
    // The pass went on without this check: its outcome reaches the record now.
    if (r && leftBehind) agent.updateStatusEntry(r->second);
    if (failure && leftBehind) {
      base::Logf("error in the health check of plugin:[{}], it will be checked again: {}", name, failureText);
    }
  });
  if (!started) {
    // An exit check took the slot in between: the plugin is being dealt with.
    std::unique_lock lk(slot->mu);
    return standIn(lk);
  }
  std::unique_lock lk(slot->mu);
  if (agent.clock().WaitFor(slot->cv, lk, agent.pluginWait(), [&] { return slot->finished >= id; })) {
    if (slot->finished == id && slot->failure) std::rethrow_exception(std::exchange(slot->failure, nullptr));
    if (slot->endedStopping && slot->finished == id) return std::nullopt;
    return slot->last;
  }
  slot->leftBehind = id;
  leftBehind_.emplace_back(name, id);
  auto r = standIn(lk);
  lk.unlock();
  base::Logf("health check of plugin:[{}] is taking longer than {}, going on with the next plugin", name,
             base::FormatDuration(agent.pluginWait()));
  return r;
}

void pluginExecutor::healthCheckPlugins(bool report) {
  std::shared_ptr<Agent> agent = agent_.lock();
  if (!agent) {
    base::Logf("Agent cannot be nil");
    return;
  }
  std::lock_guard lk(agent->lock);
  base::Logf("=========health check=========");
  // A metadata service that fails is tried once in this pass, not by every getter after it.
  agent->beginMetadataPass();
  struct EndMetadataPass {
    Agent& a;
    ~EndMetadataPass() { a.endMetadataPass(); }
  } endMetadataPass{*agent};
  const PluginRuntime& rt = agent->runtime();
  std::vector<instanceagent::Plugin> records;
  records.reserve(pluginNames_.size());
  std::vector<PluginStatusEntry> entries;
  for (const std::string& name : pluginNames_) {
    auto it = agent->config.Plugins.find(name);
    if (it == agent->config.Plugins.end()) continue;
    auto checked = passCheck(*agent, name, it->second);
    if (!checked) return;
    records.push_back(std::move(checked->first));
    entries.push_back(std::move(checked->second));
  }
  if (report) rt.updatePluginInfo(records);
  std::vector<std::pair<std::string, std::uint64_t>> leftBehind;
  leftBehind.swap(leftBehind_);
  agent->writePassRecord(std::move(entries), [&](std::vector<PluginStatusEntry>& all) {
    // A check this pass went on without may have ended since: its own entry, not the stand-in.
    for (const auto& [name, id] : leftBehind) {
      PluginSlot* slot = agent->slot(name);
      if (!slot) continue;
      std::lock_guard lk(slot->mu);
      if (slot->finished < id || !slot->last) continue;
      for (auto& e : all) {
        if (e.name == name) e = slot->last->second;
      }
    }
  });
}

}  // namespace agent
