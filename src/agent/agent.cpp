#include "agent/agent.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/common/configutil/configutil.h"
#include "agent/common/control/control.h"
#include "agent/common/control/service_logger.h"
#include "agent/common/logger/logger.h"
#include "agent/limits/limits.h"
#include "agent/whitelist.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/outside.h"
#include "base/settings.h"

namespace agent {
namespace {

std::atomic<bool> g_agent_stopping{false};

}  // namespace

bool IsAgentStopping() { return g_agent_stopping.load(); }

namespace {

base::Duration SettingsFirstPassPause() {
  base::Result<base::Duration> d = base::ParseDuration(base::GetSettings().first_pass_pause);
  if (!d || *d < base::Duration::zero()) return std::chrono::seconds(60);
  return *d;
}

base::Duration SettingsReportDelayMax() {
  base::Result<base::Duration> d = base::ParseDuration(base::GetSettings().report_delay_max);
  if (!d || *d < base::Duration::zero()) return std::chrono::seconds(120);
  return *d;
}

}  // namespace

Agent::Agent(const AgentConfig& cfg, Options options)
    : config(cfg),
      circuitBreakers(*options.clock),
      clock_(options.clock),
      close_logger_(options.close_logger ? std::move(options.close_logger) : [] { logger::CloseLogger(); }),
      runtime_(std::move(options.runtime)),
      first_pass_pause_(options.first_pass_pause ? *options.first_pass_pause : SettingsFirstPassPause()),
      report_delay_max_(options.report_delay_max ? *options.report_delay_max : SettingsReportDelayMax()),
      plugin_wait_(options.plugin_wait ? *options.plugin_wait : base::Clock::Duration(kPluginWait)) {
  statusRecord = options.status_record;
  for (const auto& [name, _] : config.Plugins) slots_.emplace(name, std::make_unique<PluginSlot>());
  fillDefaultRuntime();
  // The delay of a plugin that keeps dying grows up to the period the scheduler runs passes at.
  const base::Duration period = scheduler::Every(config.getHealthCheckInterval()).Delay();
  exit_relaunch_ = std::make_unique<ExitRelaunch>(
      *clock_, period, options.exit_relaunch.value_or(ExitRelaunchEnabled()), [this](const std::string& name) {
        // The relaunch task ends before the agent does (its destructor joins it).
        exitCheck(name);
      });
  if (options.scheduler.clock == &base::RealClock()) options.scheduler.clock = options.clock;
  cronScheduler = scheduler::NewScheduler(options.scheduler);
}

std::mutex g_agent_mu;
std::shared_ptr<Agent> g_agent;  // guarded by g_agent_mu

std::shared_ptr<Agent> newAgent(const AgentConfig& config, Agent::Options options) {
  g_agent_stopping = false;
  auto agent = std::make_shared<Agent>(config, std::move(options));
  std::lock_guard lk(g_agent_mu);
  g_agent = agent;
  return agent;
}

std::shared_ptr<Agent> TheAgent() {
  std::lock_guard lk(g_agent_mu);
  return g_agent;
}

Agent::~Agent() { exit_relaunch_.reset(); }

base::Status Agent::Start(servicehost::Service& s) {
  StartWithMode(s.Interactive(), s.Platform());
  // However the agent was started, under memory pressure the kernel ends a plugin first. A
  // plugin launched before this line starts at the agent's score so far, the default too.
  (void)limits::LowerOwnOOMScore(base::GetSettings().proc_root);
  return {};
}

void Agent::StartWithMode(bool interactive, const std::string& platform) {
  base::Logf("running on platform:[{}] in {} mode", platform, interactive ? "interactive" : "service");
  limits::Default().SetDefaults(config.DefaultPluginLimits);
  // The start task is left running on its own: it ends after starting the scheduler. Nothing
  // catches a fatal error in it, so it ends the process with status 2.
  std::thread([self = shared_from_this()] {
    try {
      self->start();
    } catch (...) {
      base::Logf("fatal error in start will panic{}", control::CurrentErrorText());
      control::PrintPanicToStderr();
      std::_Exit(2);
    }
  }).detach();
}

void Agent::start() {
  base::Logf("starting agent");
  schedulePluginExecution();
  cronScheduler->Start();
}

void Agent::schedulePluginExecution() {
  base::Logf("scheduling plugin health");
  base::Duration period = configutil::GetIntervalOrDefault("PluginHealthCheckInterval",
                                                           config.PluginHealthCheckInterval, 600);
  auto executor = NewPluginExecutor(shared_from_this());
  // Every(...) raises a period under one second to one second and cuts it to whole seconds.
  scheduler::RunOnceAndSchedule(*cronScheduler, scheduler::Every(period), executor);
}

base::Status Agent::Stop(servicehost::Service&) {
  StopSequence();
  return {};
}

void Agent::StopSequence() {
  base::Logf("stopping the agent service");
  g_agent_stopping = true;
  stopping.request_stop();
  exit_relaunch_->Stop();
  base::Logf("stopping cron jobs");
  cronScheduler->Stop();
  stopAllPlugins();
  // The last record says the agent stopped, so an operator is not told that all is well by
  // the record of its last pass; it names the reattachable plugins still running.
  // It also names every other plugin whose process has not been seen to exit by now (a kill
  // still under way when the agent's hard stop ran out).
  AgentStopped stopped{.time = clock_->Now(), .leftRunning = {}};
  for (const auto& [name, plugin] : PluginsSnapshot()) {
    if (!plugin) continue;
    if (IsReattachWhitelisted(name)) {
      stopped.leftRunning.push_back({name, plugin->Pid()});
    } else if (!plugin->Exited()) {
      stopped.leftRunning.push_back({name, plugin->Pid(), false});
    }
  }
  writeStatusRecord({}, std::move(stopped));
  exit.request_stop();
  close_logger_();
}

void Agent::SetPlugin(const std::string& name, std::shared_ptr<Plugin> plugin) {
  {
    std::lock_guard lk(plugins_mu_);
    if (!plugins_closed_) {
      plugins_[name] = std::move(plugin);
      return;
    }
  }
  // The stop sequence has already walked the table: this handle would never be stopped.
  if (!plugin) return;
  const base::Duration hard_stop =
      configutil::GetIntervalOrDefault("PluginHardStopInterval", config.PluginHardStopInterval, 20);
  Countdown countdown(1);
  killPlugin(countdown, name, std::move(plugin), hard_stop, ExecSignal::SigKillPGID, *clock_);
}

std::shared_ptr<Plugin> Agent::GetPlugin(const std::string& name) const {
  std::lock_guard lk(plugins_mu_);
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Plugin>> Agent::PluginsSnapshot() const {
  std::lock_guard lk(plugins_mu_);
  return plugins_;
}

void Agent::stopAllPlugins() {
  base::Logf("stopping all plugins");
  std::map<std::string, std::shared_ptr<Plugin>> plugins;
  {
    std::lock_guard lk(plugins_mu_);
    plugins_closed_ = true;
    plugins = plugins_;
  }
  if (plugins.empty()) return;
  auto countdown = std::make_shared<Countdown>(static_cast<int>(plugins.size()));
  for (const auto& [name, plugin] : plugins) {
    const base::Duration hard_stop =
        configutil::GetIntervalOrDefault("PluginHardStopInterval", config.PluginHardStopInterval, 20);
    // Kill tasks are not cancelled when the wait below times out: they go on until they end
    // or the process exits, so each holds what it uses.
    std::thread([countdown, name, plugin, hard_stop, clock = clock_] {
      killPlugin(*countdown, name, plugin, hard_stop, ExecSignal::SigKillPGID, *clock);
    }).detach();
  }
  const base::Duration limit =
      configutil::GetIntervalOrDefault("AgentHardStopInterval", config.AgentHardStopInterval, 25);
  if (waitForPluginsToStopOrTimeout(*countdown, *clock_, limit)) {
    base::Logf("timed out waiting for plugins to stop, exiting anyway.");
  } else {
    base::Logf("done stopping all plugins");
  }
}

Countdown::Countdown(int n) : n_(n) {
  if (n_ <= 0) done_.request_stop();
}

void Countdown::Done() {
  std::lock_guard lk(mu_);
  if (n_ > 0 && --n_ == 0) done_.request_stop();
}

bool Countdown::WaitOrTimeout(base::Clock& clock, base::Clock::Duration limit) {
  if (limit <= base::Clock::Duration::zero()) return true;
  return clock.SleepFor(limit, done_.get_token());
}

namespace {

// A Stop call that may outlive the kill task waiting for it: the call's task holds it.
struct StopCall {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<bool>> result;  // guarded by mu
};

}  // namespace

void killPlugin(Countdown& countdown, const std::string& name, std::shared_ptr<Plugin> plugin,
                base::Clock::Duration hard_stop, ExecSignal signal, base::Clock& clock) {
  struct CountDownOnExit {
    Countdown& c;
    ~CountDownOnExit() { c.Done(); }
  } guard{countdown};
  base::Logf("Stopping plugin:[{}]", name);
  // The call has a deadline of its own, which may be longer than the hard stop: a plugin
  // that does not answer in time is killed all the same, and its call ends on its own.
  // The deadline is taken before the call starts, so it counts from the request.
  const base::Clock::MonoTime deadline = base::SaturatingAdd(clock.Monotonic(), hard_stop);
  auto call = std::make_shared<StopCall>();
  std::thread([call, plugin] {
    base::Result<bool> r = plugin->Stop();
    std::lock_guard lk(call->mu);
    call->result = std::move(r);
    call->cv.notify_all();
  }).detach();
  base::Result<bool> stopped = false;
  {
    std::unique_lock lk(call->mu);
    if (clock.WaitUntil(call->cv, lk, deadline, [&] { return call->result.has_value(); })) {
      stopped = std::move(*call->result);
    } else {
      stopped = base::Fail(fmt::format("no answer to stop in {}", base::FormatDuration(hard_stop)));
    }
  }
  if (!stopped) base::Logf("error stopping the plugin {}: {}", name, base::EscapeControls(stopped.error().message()));
  if (!stopped || !*stopped) base::Logf("plugin {} failed to stop", name);
  if (IsReattachWhitelisted(name)) {
    base::Logf("skip killing reattachable plugin: {}", name);
    return;
  }
  plugin->Kill(hard_stop, signal);
}

bool waitForPluginsToStopOrTimeout(Countdown& countdown, base::Clock& clock, base::Clock::Duration limit) {
  return countdown.WaitOrTimeout(clock, limit);
}

pluginExecutor::pluginExecutor(std::shared_ptr<Agent> agent) : agent_(agent) {
  if (agent) {
    for (const auto& [name, _] : agent->config.Plugins) pluginNames_.push_back(name);
    std::sort(pluginNames_.begin(), pluginNames_.end());
  }
}

std::shared_ptr<pluginExecutor> NewPluginExecutor(std::shared_ptr<Agent> agent) {
  return std::make_shared<pluginExecutor>(std::move(agent));
}

}  // namespace agent
