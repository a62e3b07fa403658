// The agent object: everything the daemon owns while it runs. The service host calls Start
// when the service begins and Stop when it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/common/scheduler/scheduler.h"
#include "agent/config/config.h"
#include "agent/healthcheck.h"
#include "agent/plugin.h"
#include "agent/relaunch.h"
#include "agent/report.h"
#include "agent/veltra/instanceagent/client.h"
#include "agent/status.h"
#include "base/clock.h"
#include "servicehost/service.h"

namespace agent {

// The process-wide agent stopping flag: false until the stop sequence begins, never cleared.
bool IsAgentStopping();

class pluginExecutor;

// One plugin's work: a pass's check of it, an exit-driven check, never two at once, each in a
// task of its own, so a plugin that is slow to answer holds up only its own work.
struct PluginSlot {
  std::mutex mu;
  std::condition_variable cv;          // signalled when a piece of work ends
  bool busy = false;                   // guarded by mu
  bool asking = false;                 // guarded by mu: the work waits on the plugin's Status
  bool exitCheckPending = false;       // guarded by mu: an exit came in while busy
  std::uint64_t started = 0;           // guarded by mu: pass checks handed out
  std::uint64_t finished = 0;          // guarded by mu: the last pass check that ended
  std::uint64_t leftBehind = 0;        // guarded by mu: the pass check a pass stopped waiting for
  bool endedStopping = false;          // guarded by mu: check `finished` found the agent stopping
  std::exception_ptr failure;          // guarded by mu: the fatal error that ended check `finished`
  // What the last check gave (report record and status-record entry), and the record a check
  // under way built before acting on it.
  std::optional<std::pair<instanceagent::Plugin, PluginStatusEntry>> last;  // guarded by mu
  std::optional<instanceagent::Plugin> interim;                              // guarded by mu
};

class Agent final : public servicehost::Interface, public std::enable_shared_from_this<Agent> {
 public:
  struct Options {
    base::Clock* clock = &base::RealClock();
    scheduler::Scheduler::Options scheduler;
    // Closes the log file at the end of Stop; logger::CloseLogger when empty.
    std::function<void()> close_logger;
    // The operations of a health-check pass; members left empty take the real ones.
    PluginRuntime runtime;
    // The pause between the first pass and the first reporting pass; the settings' (60 s by
    // default) when unset.
    std::optional<base::Clock::Duration> first_pass_pause;
    // The longest random wait before a status report is sent; the settings' (120 s by
    // default) when unset. Zero sends at once.
    std::optional<base::Clock::Duration> report_delay_max;
    // False keeps passes from writing the status record (tests and benchmarks that do not look
    // at it must not touch the machine's record).
    bool status_record = true;
    // Whether a plugin that exits on its own is checked again after a short, growing delay;
    // the settings' (on by default) when unset.
    std::optional<bool> exit_relaunch;
    // How long a pass waits for one plugin's check before it goes on with the next plugin
    // (the check goes on in its own task); kPluginWait when unset.
    std::optional<base::Clock::Duration> plugin_wait;
  };

  static constexpr std::chrono::seconds kPluginWait{3};

  Agent(const AgentConfig& config, Options options);
  ~Agent() override;

  // Logs the mode and hands the start to a task of its own; always succeeds.
  base::Status Start(servicehost::Service& s) override;
  // The stop sequence; always succeeds.
  base::Status Stop(servicehost::Service& s) override;
  // Start and Stop without the service object they are handed.
  void StartWithMode(bool interactive, const std::string& platform);
  void StopSequence();

  // The start task: schedules the health-check job and starts the scheduler.
  void start();
  // Registers the health-check job with the scheduler (ScheduleCronJobs is the same).
  void schedulePluginExecution();
  void ScheduleCronJobs() { schedulePluginExecution(); }
  // Asks every plugin to stop in parallel, kills those not on the reattach whitelist, and
  // waits for them up to the agent hard-stop interval.
  void stopAllPlugins();

  // Stores a plugin instance under its name (the health check does; tests too). Once the stop
  // sequence has taken its copy of the table, the table is closed: a handle stored after that
  // is stopped and, unless whitelisted, killed right here, so no launch outlives the stop.
  void SetPlugin(const std::string& name, std::shared_ptr<Plugin> plugin);
  // The instance stored under `name`, or null.
  std::shared_ptr<Plugin> GetPlugin(const std::string& name) const;
  // A copy of the plugin table, taken under the table's own lock.
  std::map<std::string, std::shared_ptr<Plugin>> PluginsSnapshot() const;

  // Held by each health-check pass for its whole length.
  std::mutex lock;
  // Fired near the end of Stop; nothing in the agent waits on it.
  std::stop_source exit;
  // Fired at the start of Stop; a health-check pass tests it before each plugin.
  std::stop_source stopping;
  // The service that runs this agent; set by the entry after building it.
  std::shared_ptr<servicehost::Service> service;
  const AgentConfig& config;
  circuitbreaker::CircuitBreakers circuitBreakers;
  std::shared_ptr<scheduler::Scheduler> cronScheduler;
  // Built on first use by getMetadataClient; used only under `metadataLock`.
  std::unique_ptr<instancemetadata::Client> metadataClient;
  // Guards the metadata client and the instance-agent client: plugin checks run side by side
  // and all of them ask the metadata. Never held across a plugin call or a report's wait.
  std::recursive_mutex metadataLock;

  // The instance metadata client, built on first use (which also points the authentication
  // clients at the development realm's host when the instance runs there). Callers hold
  // `metadataLock`.
  instancemetadata::Client& getMetadataClient();
  // Between the two, a failed metadata fetch is not tried again: one try per pass.
  void beginMetadataPass();
  void endMetadataPass();

  // The plugin's work slot; null for a name the configuration does not list.
  PluginSlot* slot(const std::string& name);
  // Runs `work` as the plugin's one piece of work in a task of its own, then any exit check
  // that came in meanwhile. False (and nothing runs) when the plugin's work is under way; with
  // `exitCheckIfBusy` an exit check then follows that work.
  bool startPluginWork(PluginSlot& slot, const std::string& name, std::function<void()> work,
                       bool exitCheckIfBusy = false);
  // The circuit breaker of that name (the registry has no lock of its own).
  std::shared_ptr<circuitbreaker::CircuitBreaker> breaker(const std::string& name);
  // Replaces one plugin's entry in the status record and writes the record again.
  void updateStatusEntry(PluginStatusEntry entry);
  // A pass's record: `fixup` runs on the entries just before they are written, with no other
  // update of the record in between.
  void writePassRecord(std::vector<PluginStatusEntry> entries,
                       const std::function<void(std::vector<PluginStatusEntry>&)>& fixup);
  // How long a pass waits for one plugin's check.
  base::Clock::Duration pluginWait() const { return plugin_wait_; }

  // The kept instance-agent client; rebuilt when there is none or the CA cache has expired.
  // A replaced client lives on only as long as a report still holds it. Callers hold
  // `metadataLock`.
  base::Result<std::shared_ptr<instanceagent::PluginClient>> getPluginClient();
  std::shared_ptr<instanceagent::PluginClient> pluginClient;

  // Status reporting of a reporting pass: cuts the records, skips an unchanged report, else
  // sends one report through the "updatePluginInfo" breaker. Callers hold `lock`.
  ReportOutcome updatePluginInfo(std::vector<instanceagent::Plugin> plugins);
  // The last accepted report. Used only under `lock`.
  pluginInfoCache reportCache;
  // Status record and report outcome. Status reporting notes the outcome of each report; the
  // pass writes both, with every plugin's state, to the status file (the settings' when
  // statusFile is empty) at its end.
  void noteReportOutcome(const ReportOutcome& outcome);
  std::optional<ReportOutcome> lastReportOutcome() const;
  // With `stopped`: the stop sequence's last record; no pass writes after it.
  void writeStatusRecord(std::vector<PluginStatusEntry> plugins, std::optional<AgentStopped> stopped = std::nullopt);
  std::string statusFile;
  bool statusRecord = true;

  // The exit-driven check of one plugin, as that plugin's work (after any check of it under
  // way, never beside one, and never waiting for another plugin, a pass or a report): unless
  // the agent stops or a check since the exit has already replaced the handle, the pass's
  // check of that plugin alone (local rules, decision table, launch through its breaker); it
  // rewrites the status record with that plugin's new entry and sends no report.
  void exitCheck(const std::string& name);
  ExitRelaunch& exitRelaunch() { return *exit_relaunch_; }
  // Exit checks that ran to their end (tests).
  int exitChecksDone() const { return exit_checks_done_.load(); }
  // Blocks until no plugin's work is under way (tests, before what the agent refers to goes).
  void waitForPluginWork();
  // The entries of the last status record written. Guarded by entries_mu_.
  std::vector<PluginStatusEntry> lastStatusEntries;
  std::mutex entries_mu_;

  base::Clock& clock() const { return *clock_; }
  const PluginRuntime& runtime() const { return runtime_; }
  base::Clock::Duration firstPassPause() const { return first_pass_pause_; }

 private:
  base::Clock* clock_;
  std::function<void()> close_logger_;
  // Fills the members of runtime_ a test left empty with the real operations.
  void fillDefaultRuntime();
  PluginRuntime runtime_;
  base::Clock::Duration first_pass_pause_;
  base::Clock::Duration report_delay_max_;
  // The send operation of a report, run under the breaker.
  struct SendResult;
  SendResult sendPluginInfo(const std::vector<instanceagent::Plugin>& plugins);
  SendResult sendToHost(const std::vector<instanceagent::Plugin>& plugins, const std::string& instanceId,
                        const std::string& availabilityDomain, const std::string& compartmentId,
                        const std::optional<std::string>& host);
  // Keeps the stop sequence's walk of the table apart from a pass that is still writing it;
  // held only for each read, write or copy, never across a call into a plugin.
  mutable std::mutex plugins_mu_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;  // guarded by plugins_mu_
  bool plugins_closed_ = false;                             // guarded by plugins_mu_
  mutable std::mutex report_mu_;
  std::optional<ReportOutcome> last_report_;  // guarded by report_mu_
  StatusFileWriter status_writer_;
  std::mutex status_mu_;
  bool status_stopped_ = false;  // guarded by status_mu_
  std::unique_ptr<ExitRelaunch> exit_relaunch_;
  void exitCheckNow(const std::string& name);
  std::mutex exit_executor_mu_;
  std::shared_ptr<pluginExecutor> exit_executor_;  // guarded by exit_executor_mu_; built on first use
  std::atomic<int> exit_checks_done_{0};
  base::Clock::Duration plugin_wait_;
  // One per configured plugin, made with the agent; the map itself never changes.
  std::map<std::string, std::unique_ptr<PluginSlot>> slots_;
  std::mutex breakers_mu_;
  std::mutex record_update_mu_;  // one read-modify-write of the status record at a time
  bool metadata_in_pass_ = false;  // guarded by metadataLock
};

// Builds the agent record: clears the stopping flag, builds the scheduler, the signals, an
// empty plugin table and an empty breaker registry. Nothing is started. The newest record is
// also the process's agent (TheAgent), kept for the life of the process.
std::shared_ptr<Agent> newAgent(const AgentConfig& config, Agent::Options options = {});
std::shared_ptr<Agent> TheAgent();

// Counts the kill tasks of the stop sequence down to zero; reaching zero fires "done".
class Countdown {
 public:
  explicit Countdown(int n);
  void Done();
  // Sleeps on `clock` until "done" fires (false) or `limit` has passed (true). A zero or
  // negative limit ends the wait at once.
  bool WaitOrTimeout(base::Clock& clock, base::Clock::Duration limit);

 private:
  std::mutex mu_;
  int n_;  // guarded by mu_
  std::stop_source done_;
};

// One kill task of the stop sequence. The plugin's Stop gets up to `hard_stop` (on `clock`) to
// answer; one that does not answer is killed all the same.
void killPlugin(Countdown& countdown, const std::string& name, std::shared_ptr<Plugin> plugin,
                base::Clock::Duration hard_stop, ExecSignal signal, base::Clock& clock = base::RealClock());
// True when the time ran out before every kill task ended.
bool waitForPluginsToStopOrTimeout(Countdown& countdown, base::Clock& clock, base::Clock::Duration limit);

// The health-check job registered with the scheduler.
class pluginExecutor final : public scheduler::Job, public std::enable_shared_from_this<pluginExecutor> {
 public:
  // Holds the agent weakly: the agent owns the scheduler that owns this job.
  explicit pluginExecutor(std::shared_ptr<Agent> agent);
  void Run() override;
  // One pass over the plugins; `report` says whether the records go to status reporting.
  void healthCheckPlugins(bool report);
  // One plugin's turn in a pass: the local rules, then healthCheckPlugin. Gives its report
  // record and status-record entry, or nothing when the agent began to stop.
  std::optional<std::pair<instanceagent::Plugin, PluginStatusEntry>> checkPlugin(Agent& agent, const std::string& name,
                                                                                 const PluginConfig& entry);
  // The texts of the desired and found states of one check, and whether it acted on the plugin
  // (launch, start or stop).
  struct CheckStates {
    std::string desired;
    std::string found;
    bool acted = false;
  };
  // Compares one plugin's desired and found states and acts; gives its status record.
  // `states`, when given, receives what the check found and whether it acted.
  instanceagent::Plugin healthCheckPlugin(Agent& agent, const std::string& name, const PluginConfig& entry,
                                          CheckStates* states = nullptr);
  // The state the plugin is found in, its status record and a one-line description.
  FoundPlugin getPluginState(Agent& agent, const std::string& name);

  const std::vector<std::string>& pluginNames() const { return pluginNames_; }

 private:
  // The hung-plugin rule: counts the passes in a row whose status call of a live plugin ran out
  // of time (or answered only after the pass stopped waiting, or was still under way), and
  // kills the plugin once they reach the setting. `inBackground` kills in a task of its own.
  void checkHung(Agent& agent, const std::string& name, bool timedOut, bool inBackground = false);
  // One plugin's turn in a pass as that plugin's work, waited for up to the agent's plugin
  // wait. Nothing when the agent began to stop.
  std::optional<std::pair<instanceagent::Plugin, PluginStatusEntry>> passCheck(Agent& agent, const std::string& name,
                                                                               const PluginConfig& entry);
  // Launches (or reattaches) the plugin through its circuit breaker and updates `record`.
  void launch(Agent& agent, const std::string& name, const PluginConfig& entry, bool relaunch,
              instanceagent::Plugin& record);

  std::weak_ptr<Agent> agent_;
  std::mutex once_mu_;     // held across the one-time step, so a second run waits for it
  bool once_done_ = false;  // guarded by once_mu_
  std::vector<std::string> pluginNames_;
  // Per plugin: the handle last asked and how many passes in a row its Status ran out of
  // time while its process was alive.
  // The checks the pass under way went on without (plugin, check number). Passes only.
  std::vector<std::pair<std::string, std::uint64_t>> leftBehind_;
  std::mutex hung_mu_;
  std::map<std::string, std::pair<const Plugin*, int>> timedOutPasses_;  // guarded by hung_mu_
};

std::shared_ptr<pluginExecutor> NewPluginExecutor(std::shared_ptr<Agent> agent);

}  // namespace agent
