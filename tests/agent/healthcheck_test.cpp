// The health-check pass over fake plugin instances: found states, the decision table, launches
// through the breaker, the records handed to status reporting, and the stop racing a pass.
#include "agent/healthcheck.h"

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/agent.h"
#include "agent/log_capture.h"
#include "agent/report.h"
#include "pluginkit/plugin.h"
#include "agent/lasting_clock.h"
#include "base/fake_clock.h"
#include "base/fileutil.h"

namespace agent {
namespace {

using health::PluginState;
using instancemetadata::DesiredState;

// A scripted handle: each call bumps a counter and returns what the test put in the fields, so a
// test sets fields, drives one call and then reads the counts. Apart from exited the fields are
// plain, so read them only after the driven call has returned.
class FakePlugin : public Plugin {
 public:
  const PluginConfig& Config() const override { return config; }
  base::Result<bool> Start() override {
    starts++;
    return true;
  }
  // The call is counted before stop_error is looked at, so a stop that fails still shows in stops.
  base::Result<bool> Stop() override {
    stops++;
    if (stop_error) return base::Fail(*stop_error);
    return true;
  }
  // The answer does not depend on exited. A test can therefore build a plugin that has exited and
  // still answers, as dead_not_started does in the found-state cases.
  base::Result<pluginkit::PluginStatus> Status() override {
    statuses++;
    return status;
  }
  bool Exited() const override { return exited; }
  // The grace period and signal are ignored. Unless exitOnKill is set the plugin stays alive after
  // a kill, which lets the hung-plugin cases count a second kill on the same handle.
  void Kill(base::Clock::Duration, ExecSignal) override {
    kills++;
    if (exitOnKill) exited = true;
  }
  std::optional<int> Pid() const override { return pid; }

  PluginConfig config;
  // Version 1.0 and running is what a handle made by the launch fakes answers, since they leave
  // this default alone.
  base::Result<pluginkit::PluginStatus> status = pluginkit::PluginStatus{"p", "1.0", "running", {}};
  std::atomic<bool> exited{false};
  // Whether a kill ends it, as a real plugin's group SIGKILL does.
  bool exitOnKill = false;
  // Empty unless a test sets it; the status record then carries no pid for the plugin.
  std::optional<int> pid;
  // When set, Stop fails with this text instead of returning true.
  std::optional<std::string> stop_error;
  int starts = 0, stops = 0, statuses = 0, kills = 0;
};

// Despite the name, the status text is the caller's, so Running("stopped") is a live plugin that
// answers stopped. Version 2.1 tells these handles from launched ones, which answer 1.0.
std::shared_ptr<FakePlugin> Running(std::string status, std::vector<std::string> messages = {}) {
  auto p = std::make_shared<FakePlugin>();
  p->status = pluginkit::PluginStatus{"p", "2.1", std::move(status), std::move(messages)};
  return p;
}

// The status call fails with plain text and no RpcError inside. The exited flag alone decides
// whether the pass finds the plugin exited (true) or unknown (false).
std::shared_ptr<FakePlugin> Failing(bool exited) {
  auto p = std::make_shared<FakePlugin>();
  p->status = base::Fail("rpc error: code = Unavailable desc = gone");
  p->exited = exited;
  return p;
}

// The runtime fakes built by Make capture the fixture and read its fields when they are called, so
// locally_off, desired, the hooks and the failure switches can be changed after Make. Two things
// come earlier: config is handed to newAgent, so tests call Configure first, and problem must
// already hold a value for its callback to be installed.
class HealthCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.Install();
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/healthcheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    status_path = dir + "/status.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // An agent whose pass acts through the recording runtime below.
  std::shared_ptr<Agent> Make() {
    Agent::Options o;
    o.clock = &clock;
    o.close_logger = [] {};
    o.first_pass_pause = std::chrono::seconds(60);
    PluginRuntime& rt = o.runtime;
    // The name is recorded before the hook runs, so a hook that throws or requests a stop still
    // leaves its entry in calls. A name found in locally_off is disabled with the mapped text as
    // its reason.
    rt.isPluginDisabled = [this](const std::string& name, const PluginConfig&) {
      calls.push_back("disabled? " + name);
      if (on_disabled) on_disabled();
      auto it = locally_off.find(name);
      return it == locally_off.end() ? std::make_pair(false, std::string()) : std::make_pair(true, it->second);
    };
    // Names without an entry are wanted as Enable, so tests list only the exceptions. This lookup
    // is not recorded in calls. The hook runs before the lookup and may change the answer.
    rt.pluginDesiredState = [this](const std::string& name) {
      if (on_desired) on_desired(name);
      auto it = desired.find(name);
      return it == desired.end() ? DesiredState::Enable : it->second;
    };
    // A StartedPlugin holds either a handle and no error or a null handle and an error. The new
    // handle is also kept in launched, so a test can check that the agent stored that very object.
    rt.reattachPlugin = [this](const std::string& name, const PluginConfig&) {
      calls.push_back("reattach " + name);
      if (reattach_fails) return StartedPlugin{nullptr, base::Error("no record")};
      return StartedPlugin{launched = std::make_shared<FakePlugin>(), std::nullopt};
    };
    // Recorded before the failure switch is read, so a launch that fails is still seen as
    // attempted. An empty calls list therefore proves that no launch was tried.
    rt.startNewPlugin = [this](const std::string& name, const PluginConfig&) {
      calls.push_back("start new " + name);
      if (launch_fails) return StartedPlugin{nullptr, base::Error("plugin exited before we could connect")};
      return StartedPlugin{launched = std::make_shared<FakePlugin>(), std::nullopt};
    };
    rt.killOrphans = [this](const std::string& name, const PluginConfig&) { calls.push_back("orphans " + name); };
    // Only the call is recorded: the handle's own Start is not invoked, so starts stays 0 and its
    // status is unchanged unless on_start_plugin changes it. The stopPlugin fake below works the
    // same way.
    rt.startPlugin = [this](const std::string& name, Plugin& p) {
      calls.push_back("startPlugin " + name);
      if (on_start_plugin) on_start_plugin(p);
      return true;
    };
    rt.stopPlugin = [this](const std::string& name, Plugin& p) {
      calls.push_back("stopPlugin " + name);
      if (on_stop_plugin) on_stop_plugin(p);
      return true;
    };
    // The check for a value happens once, here, while the text is read on each call. A test must
    // set problem before Make, but can change its text between passes.
    if (problem) rt.desiredStateProblem = [this] { return *problem; };
    // One entry is added for each report sent, so reports.size() counts the reporting passes.
    rt.updatePluginInfo = [this](const std::vector<instanceagent::Plugin>& records) { reports.push_back(records); };
    auto a = newAgent(config, o);
    a->statusFile = status_path;
    // A second Make replaces the executor as well, so later calls through executor belong to the
    // newest agent.
    executor = NewPluginExecutor(a);
    return a;
  }

  // Entries are added to config and none is removed, so a test that wants a fresh set must reset
  // config itself.
  void Configure(std::initializer_list<std::string> names) {
    for (const auto& n : names) config.Plugins[n] = PluginConfig{};
  }

  // An unset field prints as a dash and a field set to empty text prints as nothing. So "p|||gone"
  // means that version and status were both set, but empty.
  static std::string Fmt(const instanceagent::Plugin& r) {
    return fmt::format("{}|{}|{}|{}", r.Name.value_or("-"), r.Version.value_or("-"), r.Status.value_or("-"),
                       r.Message.value_or("-"));
  }

  // The whole line must be equal, trailing spaces included, as in the expected "attempting
  // reattach plugin:[patchkeeper] ".
  bool Logged(const std::string& line) const {
    auto l = log.Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  std::string dir;
  std::string status_path;
  // A reference: the fixture does not own the clock. Tests compare times with clock.Now() and not
  // with a fixed start time.
  base::FakeClock& clock = ::testing_support::LastingFakeClock();
  testing_support::LogCapture log;
  AgentConfig config;
  std::shared_ptr<pluginExecutor> executor;
  // The hooks are optional and run inside the runtime fakes, in the middle of a pass, which is how
  // a test makes something happen at an exact point of it.
  std::function<void()> on_disabled;
  std::function<void(const std::string&)> on_desired;
  std::function<void(Plugin&)> on_start_plugin, on_stop_plugin;
  std::optional<std::string> problem;
  std::map<std::string, std::string> locally_off;
  std::map<std::string, DesiredState> desired;
  // The runtime calls in the order they were made. Desired-state lookups and reports are not in
  // it.
  std::vector<std::string> calls;
  std::vector<std::vector<instanceagent::Plugin>> reports;
  // The handle made last, by a reattach or by a new launch; an earlier one is replaced.
  std::shared_ptr<FakePlugin> launched;
  bool reattach_fails = false;
  bool launch_fails = false;
};

// A value outside the enum prints its number, a null error prints as <nil>, and the Messages part
// is left out when there is no message text.
TEST(HealthFormat, StateTextsAndDescriptions) {
  EXPECT_EQ(health::String(PluginState::notStarted), "notStarted");
  EXPECT_EQ(health::String(PluginState::unknown), "unknown");
  EXPECT_EQ(health::String(static_cast<PluginState>(9)), "unknown state: 9");
  base::Error err("boom");
  EXPECT_EQ(fmtHealthCheck("1.0", "running", "", nullptr), "status:[running] version:[1.0] err:[<nil>]");
  EXPECT_EQ(fmtHealthCheck("", "", "a b", &err), "status:[] version:[] Messages:[a b] err:[boom]");
}

// When the status call fails, the exit flag chooses between exited and unknown. When it answers,
// the text decides whatever its letter case, and notStarted is split by the flag: a live process
// counts as stopped, so it can be started in place, and a dead one as notStarted. ERROR still
// counts as running, and a text outside the known ones is unknown.
TEST_F(HealthCheckTest, FoundStatesFollowTheirOrder) {
  Configure({"p"});
  auto agent = Make();
  struct Case {
    std::shared_ptr<FakePlugin> plugin;  // null: not in the table
    PluginState want;
    std::string record;
  };
  auto alive_not_started = Running("notStarted");
  auto dead_not_started = Running("NOTSTARTED");
  dead_not_started->exited = true;
  const std::vector<Case> cases = {
      {nullptr, PluginState::notStarted, "p|v0.0.0|yet to start|"},
      {Failing(true), PluginState::exited, "p|||rpc error: code = Unavailable desc = gone"},
      {Failing(false), PluginState::unknown, "p|||rpc error: code = Unavailable desc = gone"},
      {alive_not_started, PluginState::stopped, "p|2.1|notStarted|"},
      {dead_not_started, PluginState::notStarted, "p|2.1|NOTSTARTED|"},
      {Running("Stopped"), PluginState::stopped, "p|2.1|Stopped|"},
      {Running("starting", {"warming", "up"}), PluginState::running, "p|2.1|starting|warming up"},
      {Running("ERROR"), PluginState::running, "p|2.1|ERROR|"},
      {Running("sleeping"), PluginState::unknown, "p|2.1|sleeping|"},
  };
  // One agent serves all the cases: SetPlugin replaces the handle of the case before, and the
  // first case passes null to stand for no handle.
  for (const auto& c : cases) {
    agent->SetPlugin("p", c.plugin);
    FoundPlugin f = executor->getPluginState(*agent, "p");
    EXPECT_EQ(f.state, c.want) << c.record;
    EXPECT_EQ(Fmt(f.record), c.record);
  }
}

// Nothing is done unless the desired state is known and differs from a found state that is itself
// known: a live plugin whose status call fails is left alone under both Enable and Disable. An
// exited plugin is handled like one that was never started, with orphans killed before the launch.
TEST_F(HealthCheckTest, DecisionTable) {
  struct Case {
    std::shared_ptr<FakePlugin> plugin;
    DesiredState desired;
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases = {
      {nullptr, DesiredState::Enable, {"orphans p", "start new p"}},
      {nullptr, DesiredState::Disable, {}},
      {nullptr, DesiredState::Unknown, {}},
      {Failing(true), DesiredState::Enable, {"orphans p", "start new p"}},
      {Failing(true), DesiredState::Disable, {}},
      {Running("running"), DesiredState::Disable, {"stopPlugin p"}},
      {Running("running"), DesiredState::Enable, {}},
      {Running("stopped"), DesiredState::Enable, {"startPlugin p"}},
      {Running("stopped"), DesiredState::Unknown, {}},
      {Failing(false), DesiredState::Enable, {}},
      {Failing(false), DesiredState::Disable, {}},
  };
  Configure({"p"});
  for (const auto& c : cases) {
    calls.clear();
    // A fresh agent for each case, because the first case launches a plugin. Were its handle still
    // in the table, the second case would find it running under Disable and expect no stop.
    auto agent = Make();
    if (c.plugin) agent->SetPlugin("p", c.plugin);
    desired["p"] = c.desired;
    // Called directly for one plugin, this does not consult the local rules, so no "disabled? p"
    // appears in the expected calls. The walk in healthCheckPlugins makes that check.
    executor->healthCheckPlugin(*agent, "p", config.Plugins["p"]);
    EXPECT_EQ(calls, c.want_calls) << instancemetadata::String(c.desired);
  }
}

// The names are configured out of order and must be reported sorted. boardwatch has no handle and
// is launched, so its record keeps the placeholder version v0.0.0 but says running. logtrail has
// none either but is wanted as Disable, so it stays yet to start.
TEST_F(HealthCheckTest, APassWalksNamesInOrderAndLeavesLocallySwitchedOffPluginsAlone) {
  Configure({"logtrail", "boardwatch", "hostvitals"});
  locally_off["hostvitals"] = "is disabled by shape";
  desired["logtrail"] = DesiredState::Disable;
  auto agent = Make();
  auto off = Running("running");
  agent->SetPlugin("hostvitals", off);
  executor->healthCheckPlugins(true);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> got;
  for (const auto& r : reports[0]) got.push_back(Fmt(r));
  EXPECT_EQ(got, (std::vector<std::string>{"boardwatch|v0.0.0|running|", "hostvitals|NA|disabled|is disabled by shape",
                                           "logtrail|v0.0.0|yet to start|"}));
  // The counters only grow, so a sum of 0 proves that none of the four calls reached the plugin,
  // not even a status query.
  EXPECT_EQ(off->statuses + off->starts + off->stops + off->kills, 0);
  EXPECT_TRUE(Logged("hostvitals is disabled by shape, skipping starting it."));
  EXPECT_TRUE(Logged("started plugin:[boardwatch]"));
  EXPECT_EQ(agent->GetPlugin("boardwatch"), launched);
  executor->healthCheckPlugins(false);
  EXPECT_EQ(reports.size(), 1u) << "a pass that does not report sends nothing";
}

TEST_F(HealthCheckTest, AStopBetweenTwoPluginsEndsThePassWithoutAReport) {
  Configure({"a", "b"});
  auto agent = Make();
  // The stop arrives while the first plugin is examined.
  desired["a"] = DesiredState::Unknown;
  // The hook fires after the local rule for a was read and while its desired state is asked. The
  // pass notices the request at the next plugin, b, and gives up without sending the record it has
  // for a.
  on_desired = [&](const std::string&) { agent->stopping.request_stop(); };
  executor->healthCheckPlugins(true);

  EXPECT_TRUE(Logged("agent is stopping, so skipping health check."));
  EXPECT_TRUE(reports.empty());
  // The local rules are still read for the next plugin; nothing more is done for it.
  EXPECT_EQ(calls, (std::vector<std::string>{"disabled? a", "disabled? b"}));
}

// A reattach that succeeds is the only call: no orphans are killed and nothing is launched. When
// it fails, the ordinary path follows in full, with orphans first and then the new launch.
TEST_F(HealthCheckTest, WhitelistedPluginsReattachFirstAndFallBackToAFreshLaunch) {
  Configure({"patchkeeper"});
  auto agent = Make();
  executor->healthCheckPlugin(*agent, "patchkeeper", config.Plugins["patchkeeper"]);
  EXPECT_EQ(calls, (std::vector<std::string>{"reattach patchkeeper"}));
  EXPECT_TRUE(Logged("attempting reattach plugin:[patchkeeper] "));

  calls.clear();
  reattach_fails = true;
  // The first agent was given a handle by its reattach, so a second agent with an empty table is
  // needed to go through the launch path again.
  auto agent2 = Make();
  auto record = executor->healthCheckPlugin(*agent2, "patchkeeper", config.Plugins["patchkeeper"]);
  EXPECT_EQ(calls, (std::vector<std::string>{"reattach patchkeeper", "orphans patchkeeper", "start new patchkeeper"}));
  EXPECT_EQ(record.Status, "running");
}

TEST_F(HealthCheckTest, ThreeFailedLaunchesOpenTheBreakerAndItsRefusalBecomesTheMessage) {
  Configure({"p"});
  launch_fails = true;
  auto agent = Make();
  // The same agent and executor are used throughout, because the failures must add up: calls one
  // to three reach the launch fake and fail, and the fourth is refused.
  for (int i = 0; i < 3; i++) {
    auto r = executor->healthCheckPlugin(*agent, "p", config.Plugins["p"]);
    EXPECT_EQ(Fmt(r), "p|v0.0.0|error|failed to start plugin:[p] err: plugin exited before we could connect");
  }
  calls.clear();
  auto r = executor->healthCheckPlugin(*agent, "p", config.Plugins["p"]);
  // Not even "orphans p" is recorded, so the refusal comes before the orphan kill as well as
  // before the launch.
  EXPECT_TRUE(calls.empty()) << "an open breaker refuses without launching";
  EXPECT_EQ(r.Status, "error");
  // rfind with position 0 is a prefix test: whatever the breaker adds after "is open" is left
  // free.
  EXPECT_EQ(r.Message->rfind("failed to start plugin:[p] err: circuitbreaker:[p] is open", 0), 0u) << *r.Message;
}

// The first Run throws out of its one-time pass before any report. The step must count as done all
// the same, or the second Run would repeat it.
TEST_F(HealthCheckTest, TheOneTimeStepRunsOnceEvenWhenItFailsFatally) {
  Configure({"p"});
  auto agent = Make();
  int passes = 0;
  locally_off["p"] = "off";
  // There is one plugin, so this hook runs once per pass and its counter equals the number of
  // passes. Only the first of them throws.
  on_disabled = [&] {
    if (passes++ == 0) throw base::FatalError("broken");
  };
  EXPECT_THROW(executor->Run(), base::FatalError);
  // The next run goes straight to a reporting pass: no second warm-up, no pause.
  executor->Run();
  // Two means the failed first pass plus one reporting pass. A repeated warm-up in the second Run
  // would make it three.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(reports.size(), 1u);
}

// Once stopAllPlugins has run, SetPlugin must deal with the handle itself, since no later walk
// would find it. Both handles get Stop, but only the ordinary one is killed: patchkeeper is
// reattachable and is left running for the next agent.
TEST_F(HealthCheckTest, AHandleStoredAfterTheStopTookItsCopyIsStoppedAndKilled) {
  Configure({"p", "patchkeeper"});
  auto agent = Make();
  agent->stopAllPlugins();  // empty table: the stop sequence has walked it
  auto late = std::make_shared<FakePlugin>();
  auto late_whitelisted = std::make_shared<FakePlugin>();
  agent->SetPlugin("p", late);
  agent->SetPlugin("patchkeeper", late_whitelisted);
  EXPECT_EQ(late->stops, 1);
  EXPECT_EQ(late->kills, 1);
  EXPECT_EQ(late_whitelisted->stops, 1);
  EXPECT_EQ(late_whitelisted->kills, 0);
  // The late handle is not kept in the table either, so nobody can pick up a plugin that has just
  // been stopped.
  EXPECT_EQ(agent->GetPlugin("p"), nullptr);
}

// The status record after a pass: one plugin running, one switched off locally, one whose
// launch failed, and the outcome status reporting noted during the pass.
TEST_F(HealthCheckTest, PassWritesTheStatusRecord) {
  Configure({"alpha", "beta", "gamma"});
  locally_off["beta"] = "disabled by config";
  launch_fails = true;
  auto agent = Make();
  auto alpha = Running("running", {"all", "good"});
  alpha->pid = 4242;
  agent->SetPlugin("alpha", alpha);
  // The fields are the time, whether the report was skipped, the HTTP status and the error text.
  const ReportOutcome sent{clock.Now(), false, 204, std::nullopt};


  reports.clear();
  ::umask(077);  // the record stays readable for everyone whatever the agent's umask
  // A pass writes the record even when it does not report. The report fake only stores what it is
  // given, so no outcome exists yet after this pass.
  executor->healthCheckPlugins(false);
  ASSERT_FALSE(agent->lastReportOutcome().has_value());
  agent->noteReportOutcome(sent);
  // The outcome noted above reaches the file only with this second write. It is also the second
  // failed launch of gamma: a third would open the breaker, and a fourth pass would show its
  // refusal in place of the launch error expected below.
  executor->healthCheckPlugins(false);
  ::umask(022);

  auto text = base::ReadRegularFile(status_path, 1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  auto rec = ParseStatusRecord(*text);
  ASSERT_TRUE(rec) << rec.error().message() << "\n" << *text;
  EXPECT_EQ(rec->agentVersion, "1.44.0-5257");
  EXPECT_EQ(rec->pid, ::getpid());
  // Both sides are cut to whole seconds, so the check does not depend on how finely the record
  // stores time.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(rec->time), std::chrono::floor<std::chrono::seconds>(clock.Now()));
  EXPECT_EQ(rec->healthCheckInterval, std::chrono::seconds(600));
  ASSERT_EQ(rec->plugins.size(), 3u);
  EXPECT_EQ(rec->plugins[0], (PluginStatusEntry{.name = "alpha", .desiredState = "Enable", .foundState = "running",
                                                .state = "running", .status = "running", .version = "2.1", .message = "all good",
                                                .pid = 4242}));
  // A locally disabled plugin is not examined, so its desired, found and final states stay empty.
  // InDesiredState below still accepts it.
  EXPECT_EQ(rec->plugins[1], (PluginStatusEntry{.name = "beta", .status = "disabled", .version = "NA",
                                                .message = "disabled by config", .disabledLocally = true,
                                                .disabledReason = "disabled by config"}));
  const PluginStatusEntry& gamma = rec->plugins[2];
  EXPECT_EQ(gamma.desiredState, "Enable");
  EXPECT_EQ(gamma.foundState, "notStarted");
  EXPECT_EQ(gamma.state, "notStarted");  // the failed launch left it where it was
  EXPECT_EQ(gamma.status, "error");
  EXPECT_NE(gamma.message.find("plugin exited before we could connect"), std::string::npos) << gamma.message;
  EXPECT_FALSE(gamma.pid.has_value());
  EXPECT_TRUE(InDesiredState(rec->plugins[0]));
  EXPECT_TRUE(InDesiredState(rec->plugins[1]));
  EXPECT_FALSE(InDesiredState(gamma));
  ASSERT_TRUE(rec->lastReport.has_value());
  EXPECT_EQ(rec->lastReport->httpStatus, 204);
  EXPECT_FALSE(rec->lastReport->skipped);

  struct stat st {};
  ASSERT_EQ(::stat(status_path.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission bits. Under umask 077 a file
  // created with 0644 would end up as 0600, so the writer has to set the mode explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the record is left in the folder: no temporary file survives a write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

// A clean stop writes the record a last time: the agent stopped, when, and which reattachable
// plugins it left running; a pass that ends after it does not bring back the old picture.
TEST_F(HealthCheckTest, CleanStopWritesTheLastRecord) {
  // alpha is an ordinary plugin, which the stop sequence kills. example is reattachable, so it is
  // left alive and must be listed with its pid.
  Configure({"alpha", "example"});
  auto agent = Make();
  auto alpha = Running("running");
  alpha->pid = 4242;
  // With this the fake counts as exited after the kill, so it does not look like a plugin that was
  // left running.
  alpha->exitOnKill = true;
  auto example = Running("running");
  example->pid = 4343;
  agent->SetPlugin("alpha", alpha);
  agent->SetPlugin("example", example);
  const ReportOutcome sent{clock.Now(), false, 204, std::nullopt};
  agent->noteReportOutcome(sent);
  executor->healthCheckPlugins(false);
  // The lambda returns a value, so it cannot use the ASSERT macros, which return nothing. On a
  // failure it records the error and returns an empty record, and the checks that follow fail
  // without crashing.
  auto read = [&] {
    auto text = base::ReadRegularFile(status_path, 1 << 20);
    EXPECT_TRUE(text);
    auto rec = ParseStatusRecord(text ? *text : "");
    EXPECT_TRUE(rec) << (text ? *text : "");
    return rec ? *rec : StatusRecord{};
  };
  EXPECT_FALSE(read().stopped.has_value());

  agent->StopSequence();
  StatusRecord last = read();
  ASSERT_TRUE(last.stopped.has_value());
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(last.stopped->time),
            std::chrono::floor<std::chrono::seconds>(clock.Now()));
  EXPECT_EQ(last.stopped->leftRunning, (std::vector<LeftRunningPlugin>{{"example", 4343}}));
  // The last record drops the plugin list: what still runs is told by leftRunning alone. The
  // agent's pid and the last report outcome are kept.
  EXPECT_TRUE(last.plugins.empty());
  EXPECT_EQ(last.pid, ::getpid());
  ASSERT_TRUE(last.lastReport.has_value());
  EXPECT_EQ(last.lastReport->httpStatus, 204);
  EXPECT_EQ(example->kills, 0);
  EXPECT_EQ(alpha->kills, 1);

  // This stands for a pass that ends after the stop. Comparing the whole record shows that the
  // write was dropped and not merged.
  agent->writeStatusRecord({PluginStatusEntry{.name = "alpha", .status = "running"}});
  EXPECT_EQ(read(), last);
}

TEST_F(HealthCheckTest, StatusWriteFailureIsLoggedOncePerErrorAndThePassGoesOn) {
  Configure({"alpha"});
  auto agent = Make();
  agent->SetPlugin("alpha", Running("running"));
  // The parent folder does not exist, so every write fails with the same error. Three passes give
  // three reports but only one log line.
  agent->statusFile = dir + "/missing/status.json";
  for (int i = 0; i < 3; ++i) executor->healthCheckPlugins(true);
  EXPECT_EQ(reports.size(), 3u);  // the passes went on and reported
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("failed to write status record: "); }),
            1)
      << log.Dump();
  // A different error is logged again.
  std::filesystem::create_directory(dir + "/missing");
  // A directory now sits where the record should go, so the write fails for another reason. The
  // log was not cleared, so the count below is the first line plus one new one, 2.
  std::filesystem::create_directory(dir + "/missing/status.json");
  executor->healthCheckPlugins(true);
  const auto after = log.Lines();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& l) { return l.starts_with("failed to write status record: "); }),
            2)
      << log.Dump();
}

// The path is a symbolic link to another file. Writing through it would change "precious" to the
// new text; the write must put a regular file in the link's place and leave the target as it was.
TEST(StatusFile, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  char tmpl[] = "/tmp/statusfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string victim = dir + "/victim";
  const std::string path = dir + "/status.json";
  { std::ofstream(victim) << "precious"; }
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(WriteStatusFile(path, "{}\n"));
  auto victim_text = base::ReadRegularFile(victim, 100);
  ASSERT_TRUE(victim_text);
  EXPECT_EQ(*victim_text, "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  // Reading without following links shows that the text is in the file at this path itself.
  auto record = base::ReadRegularFile(path, 100, /*follow_links=*/false);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, "{}\n");
  std::filesystem::remove_all(dir);
}

TEST(StatusFile, AWriteRemovesTheTemporaryFileOfAWriterThatDied) {
  char tmpl[] = "/tmp/statusfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A child that exits at once yields a process id that belonged to a real process. Once waitpid
  // has reaped it, the id no longer names a live writer, so its temporary file counts as
  // abandoned.
  const pid_t dead = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers that the child copied
  // from the test process.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The name must match the writer's own pattern for temporary files, with the process id in it,
  // or the clean-up would not recognise it.
  const std::string leftover = fmt::format("{}/.status.json.{}.0.tmp", dir, dead);
  { std::ofstream(leftover) << "{\"half"; }
  ASSERT_TRUE(WriteStatusFile(dir + "/status.json", "{}\n"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(dir + "/status.json"));
  std::filesystem::remove_all(dir);
}

TEST(StatusFile, RecordRoundTripsAndRejectsMalformedOnes) {
  StatusRecord r;
  r.agentVersion = "1.44.0-5257";
  r.pid = 7;
  // A time in whole seconds, so comparing the parsed record with the original does not hang on
  // fractions.
  r.time = base::Clock::WallTime(std::chrono::seconds(1714558830));
  r.healthCheckInterval = std::chrono::seconds(90);
  // The quotes and the line break in the message must survive the JSON escaping in both
  // directions.
  r.plugins.push_back(PluginStatusEntry{.name = "p", .desiredState = "Disable", .foundState = "running",
                                        .status = "running", .version = "1", .message = "say \"hi\"\nbye"});
  r.lastReport = ReportOutcome{r.time, true, std::nullopt, std::nullopt};
  auto back = ParseStatusRecord(FormatStatusRecord(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // Wanted as Disable but found running, so the parsed entry is not in its desired state.
  EXPECT_FALSE(InDesiredState(back->plugins[0]));
  // The other form of an outcome: the report was tried, got no HTTP status and carries an error
  // text.
  r.lastReport = ReportOutcome{r.time, false, std::nullopt, "Post \"https://x\": connection refused"};
  back = ParseStatusRecord(FormatStatusRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // In order: no text, an array at the top, a cut-off object, a time that does not parse, no
  // plugins list, a plugin without a name, and a pid given as a string.
  for (const char* bad : {"", "[]", "{", R"({"agentVersion":"1","time":"yesterday","plugins":[]})",
                          R"({"agentVersion":"1","time":"2026-01-01T00:00:00Z"})",
                          R"({"agentVersion":"1","time":"2026-01-01T00:00:00Z","plugins":[{"status":"x"}]})",
                          R"({"agentVersion":"1","time":"2026-01-01T00:00:00Z","plugins":[],"pid":"7"})"}) {
    EXPECT_FALSE(ParseStatusRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// A status call that ran out of its deadline, as the plugin client reports it.
base::Error TimedOutCall() {
  // The RpcError stays inside the wrapped error, so the pass can tell a timed-out call by its code
  // and not by its wording.
  return base::Wrap("call timed out after 30s",
                    pluginkit::RpcError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")));
}

TEST_F(HealthCheckTest, ALivePluginWhoseStatusRunsOutOfTimeInPassesInARowIsKilled) {
  struct Case {
    std::string setting;
    // per pass: T timed out, V the call found nothing answering (Unavailable), U an error that
    // is no call's, A answered
    std::string answers;
    bool exited;
    std::vector<int> kills;  // kills after each pass
  };
  // With "3", passes one to three add up to a kill and the count starts again, so the fourh pass
  // is only the first of a new row. With "2" the kills come at passes two and four. In TTATT the
  // answer resets the count, so it reaches 2 twice and never 3. "0" switches the killing off.
  const std::vector<Case> cases = {
      {"3", "TTTT", false, {0, 0, 1, 1}},
      {"2", "TTTT", false, {0, 1, 1, 2}},
      {"3", "TTATT", false, {0, 0, 0, 0, 0}},
      {"0", "TTTTT", false, {0, 0, 0, 0, 0}},
      {"3", "UUUU", false, {0, 0, 0, 0}},
      // A live pid that no longer serves the contract (it replaced its program) is as hung.
      {"3", "VVVV", false, {0, 0, 1, 1}},
      {"3", "VTVT", false, {0, 0, 1, 1}},
      {"3", "TTTT", true, {0, 0, 0, 0}},
  };
  // Settings are shared by the whole process, so they are restored after the loop. The checks
  // inside use EXPECT, so a failed one does not skip that.
  const base::Settings saved = base::GetSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.answers + (c.exited ? " exited" : ""));
    base::Settings s = saved;
    s.plugin_hung_passes = c.setting;
    base::SetSettings(s);
    // Configure only adds entries, so the config is emptied before each case.
    config = AgentConfig{};
    Configure({"p"});
    // Enabled, but an exited plugin would be relaunched: keep it where it is.
    desired["p"] = c.exited ? DesiredState::Unknown : DesiredState::Enable;
    auto agent = Make();
    auto plugin = std::make_shared<FakePlugin>();
    plugin->exited = c.exited;
    agent->SetPlugin("p", plugin);
    // Several cases expect the same log line, so one left over from an earlier case would hide its
    // absence here.
    log.Clear();
    for (size_t pass = 0; pass < c.answers.size(); ++pass) {
      switch (c.answers[pass]) {
        case 'T': plugin->status = base::Fail(TimedOutCall()); break;
        // The text reads like an Unavailable answer but holds no RpcError, so it must not count
        // towards a hang. Case V has the same code inside a real one and does count.
        case 'U': plugin->status = base::Fail("rpc error: code = Unavailable desc = gone"); break;
        case 'V':
          plugin->status =
              base::Fail(base::Wrap("call failed", pluginkit::RpcError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"))));
          break;
        default: plugin->status = pluginkit::PluginStatus{"p", "1.0", "running", {}};
      }
      executor->healthCheckPlugins(false);
      EXPECT_EQ(plugin->kills, c.kills[pass]) << "pass " << pass;
    }
    if (c.kills.back() > 0) {
      EXPECT_TRUE(Logged(fmt::format("plugin:[p] is hung: its status call ran out of time in {} passes in a row, "
                                     "killing it",
                                     c.setting)))
          << log.Dump();
    }
  }
  base::SetSettings(saved);
}

// One timed-out call alone changes nothing but the finding: a live plugin becomes unknown, and its
// message is the outer text followed by the gRPC error.
TEST_F(HealthCheckTest, ATimedOutStatusOfALivePluginIsFoundUnknownWithTheErrorAsMessage) {
  Configure({"p"});
  auto agent = Make();
  auto plugin = std::make_shared<FakePlugin>();
  plugin->status = base::Fail(TimedOutCall());
  agent->SetPlugin("p", plugin);
  FoundPlugin f = executor->getPluginState(*agent, "p");
  EXPECT_EQ(f.state, PluginState::unknown);
  EXPECT_EQ(Fmt(f.record), "p|||call timed out after 30s: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

TEST_F(HealthCheckTest, AnswersAreCutAndEscapedBeforeTheLogTheRecordAndTheReport) {
  Configure({"p"});
  auto agent = Make();
  auto plugin = std::make_shared<FakePlugin>();
  // A thousand messages of 500 bytes, with version and status texts of 100 KiB each, are well
  // beyond every limit checked below.
  std::vector<std::string> messages(1000, std::string(500, 'm'));
  messages[0] = "ok\n2026/12/15 09:00:00.000000 report.cpp:150: plugin status updated";
  plugin->status = pluginkit::PluginStatus{"p", "1.0\x1b[31m\a" + std::string(100 << 10, 'v'),
                                           "running\xc2\x9b" + std::string(100 << 10, 's'), messages};
  agent->SetPlugin("p", plugin);
  executor->healthCheckPlugins(true);

  // The report: bounded, not escaped (the control plane gets the plugin's own texts), and
  // after the report's own cut exactly the first bytes the service takes.
  ASSERT_EQ(reports.size(), 1u);
  instanceagent::Plugin r = reports[0][0];
  EXPECT_LE(r.Version->size(), 1024u + 32u);
  EXPECT_LE(r.Status->size(), 1024u + 32u);
  // At most 16 messages are kept, each with room for 4096 bytes and a cut mark, plus the note
  // about the rest: 16 * 4128 + 64 = 66112 bytes. The note counts the others, 1000 - 16 = 984.
  EXPECT_LE(r.Message->size(), 16u * (4096u + 32u) + 64u);
  EXPECT_NE(r.Message->find("…[cut 984 messages]"), std::string::npos);
  std::vector<instanceagent::Plugin> sent{r};
  trimPluginInfo(sent);
  // Compared with the plugin's raw text, so the cut marks from the pass must lie beyond byte 128,
  // and the escape bytes must have arrived unchanged.
  EXPECT_EQ(*sent[0].Version, plugin->status->version.substr(0, 128));
  EXPECT_EQ(*sent[0].Status, plugin->status->status.substr(0, 128));
  std::string joined = messages[0];
  // Rebuilds the expected start of the joined text. The first message has 67 bytes and each
  // further one adds 501 with its space: 568, then 1069, so two rounds pass 1024.
  for (size_t i = 1; joined.size() < 1024; i++) joined += " " + messages[i];
  EXPECT_EQ(*sent[0].Message, joined.substr(0, 1024));

  // The log: one line, the plugin's line break and escapes shown as text.
  auto lines = log.Lines();
  auto line = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("health check of plugin:[p]"); });
  ASSERT_NE(line, lines.end()) << log.Dump();
  EXPECT_EQ(line->find('\n'), std::string::npos);
  EXPECT_EQ(line->find('\x1b'), std::string::npos);
  EXPECT_NE(line->find("version:[1.0\\x1b[31m\\x07v"), std::string::npos) << line->substr(0, 200);
  EXPECT_NE(line->find("Messages:[ok\\n2026/12/15"), std::string::npos);
  EXPECT_LT(line->size(), 64u << 10);
  for (const auto& l : lines) EXPECT_EQ(l.find("\n2026/12/15"), std::string::npos);

  // The record: small, escaped, cut where the report cuts (with a mark of the rest).
  auto text = base::ReadRegularFile(status_path, 1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_LT(text->size(), 64u << 10);
  auto rec = ParseStatusRecord(*text);
  ASSERT_TRUE(rec) << rec.error().message();
  // The backslashes are still there after the JSON has been parsed, so the control characters were
  // turned into text before the record was formatted.
  EXPECT_EQ(rec->plugins[0].version.rfind("1.0\\x1b[31m\\x07v", 0), 0u) << rec->plugins[0].version.substr(0, 40);
  EXPECT_EQ(rec->plugins[0].status.rfind("running\\u009bs", 0), 0u) << rec->plugins[0].status.substr(0, 40);
  EXPECT_EQ(rec->plugins[0].message.rfind("ok\\n2026/12/15", 0), 0u);
}

// The texts the service limits reach the report as their first bytes: a 200-byte status as
// its first 128, a 5,000-byte message as its first 1,024, a multi-byte text cut at the byte.
TEST_F(HealthCheckTest, ReportedTextsAreTheFirstBytesTheServiceTakes) {
  Configure({"p"});
  auto agent = Make();
  // The byte limit falls inside a character: 128 = 42 * 3 + 2, so the cut version ends with two of
  // the three bytes of the 43rd sign.
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string version, status, message;
  } cases[] = {
      {"1.0", std::string(200, 's'), std::string(5000, 'm')},
      {std::string(129, 'v'), std::string(128, 's'), std::string(1024, 'm')},
      {[&] { std::string t; while (t.size() < 300) t += euro; return t; }(), "running", "short"},
  };
  // The second case sits on the limits: a version of 129 bytes loses one, while a status of 128
  // and a message of 1024 pass whole.
  for (const auto& c : cases) {
    auto plugin = Running(c.status, {c.message});
    plugin->status->version = c.version;
    agent->SetPlugin("p", plugin);
    reports.clear();
    executor->healthCheckPlugins(true);
    ASSERT_EQ(reports.size(), 1u);
    std::vector<instanceagent::Plugin> sent = reports[0];
    trimPluginInfo(sent);
    EXPECT_EQ(*sent[0].Version, c.version.substr(0, 128));
    EXPECT_EQ(*sent[0].Status, c.status.substr(0, 128));
    EXPECT_EQ(*sent[0].Message, c.message.substr(0, 1024));
  }
}

// The record shows each plugin as the pass left it: asked again after a stop, a start, a
// launch and a relaunch, so it agrees with the process and with the next report; the report
// of the pass itself keeps the found values.
TEST_F(HealthCheckTest, TheRecordShowsEachPluginAsThePassLeftIt) {
  Configure({"alpha", "beta", "delta", "gamma"});
  desired["alpha"] = DesiredState::Disable;
  auto agent = Make();
  auto alpha = Running("running");
  auto beta = Running("stopped");
  agent->SetPlugin("alpha", alpha);
  agent->SetPlugin("beta", beta);
  agent->SetPlugin("delta", Failing(/*exited=*/true));
  // The runtime fakes only record the call, so these hooks give the start and the stop their
  // effect. The cast holds because every handle in this test is a FakePlugin.
  on_stop_plugin = [](Plugin& p) { static_cast<FakePlugin&>(p).status->status = "stopped"; };
  on_start_plugin = [](Plugin& p) { static_cast<FakePlugin&>(p).status->status = "running"; };
  executor->healthCheckPlugins(true);

  auto text = base::ReadRegularFile(status_path, 1 << 20);
  ASSERT_TRUE(text);
  auto rec = ParseStatusRecord(*text);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_EQ(rec->plugins.size(), 4u);
  auto row = [](const PluginStatusEntry& e) {
    return fmt::format("{} {} {}->{} {} {} [{}]", e.name, e.desiredState, e.foundState, e.state, e.status, e.version,
                       e.message);
  };
  EXPECT_EQ(row(rec->plugins[0]), "alpha Disable running->stopped stopped 2.1 []");
  EXPECT_EQ(row(rec->plugins[1]), "beta Enable stopped->running running 2.1 []");
  // delta and gamma show version 1.0, the answer of the newly launched handle. The two plugins
  // that kept their handles still show 2.1.
  EXPECT_EQ(row(rec->plugins[2]), "delta Enable exited->running running 1.0 []");
  EXPECT_EQ(row(rec->plugins[3]), "gamma Enable notStarted->running running 1.0 []");
  for (const auto& e : rec->plugins) EXPECT_TRUE(InDesiredState(e)) << row(e);

  // The report keeps what the pass found (a launch sets "running").
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Fmt(reports[0][0]), "alpha|2.1|running|");
  EXPECT_EQ(Fmt(reports[0][1]), "beta|2.1|stopped|");
  // A mixed record: the status was set by the relaunch, while the empty version and the error text
  // come from the handle that had exited.
  EXPECT_EQ(Fmt(reports[0][2]), "delta||running|rpc error: code = Unavailable desc = gone");
  EXPECT_EQ(Fmt(reports[0][3]), "gamma|v0.0.0|running|");
}

// A desired state that is unknown because the metadata could not be had says why, in the
// record; one unknown for want of an entry in the metadata says nothing and is no finding.
TEST_F(HealthCheckTest, AnUnknownDesiredStateCarriesTheMetadataProblem) {
  Configure({"p"});
  desired["p"] = DesiredState::Unknown;
  problem = "metadata file /x/md.json: invalid JSON document at byte 572";
  auto agent = Make();
  executor->healthCheckPlugins(false);
  auto rec = ParseStatusRecord(*base::ReadRegularFile(status_path, 1 << 20));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->plugins[0].desiredState, "Unknown");
  EXPECT_EQ(rec->plugins[0].desiredStateReason, *problem);
  // With a reason attached, Unknown counts as not being in the desired state; the second pass
  // shows the same Unknown accepted once the reason is gone.
  EXPECT_FALSE(InDesiredState(rec->plugins[0]));

  *problem = "";
  executor->healthCheckPlugins(false);
  rec = ParseStatusRecord(*base::ReadRegularFile(status_path, 1 << 20));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->plugins[0].desiredStateReason, "");
  EXPECT_TRUE(InDesiredState(rec->plugins[0]));
}

// A plugin's Stop error text in the stop sequence's line cannot start a line of its own.
TEST_F(HealthCheckTest, AStopErrorTextStaysOnItsLine) {
  Configure({"alpha"});
  auto agent = Make();
  auto alpha = Running("running");
  // The text holds a line feed, a carriage return, a terminal escape and a bidi override, so each
  // kind of character that could disturb a log line is tried at once.
  alpha->stop_error = "rpc error: x\n2026/12/15 09:00:00.000000 agent.cpp:99: forged\r\x1b[2J\xe2\x80\xae";
  agent->SetPlugin("alpha", alpha);
  agent->StopSequence();
  std::vector<std::string> forged;
  for (const auto& l : log.Lines()) {
    if (l.find("forged") != std::string::npos) forged.push_back(l);
  }
  ASSERT_EQ(forged.size(), 1u) << log.Dump();
  EXPECT_TRUE(forged[0].starts_with("error stopping the plugin alpha: rpc error: x\\n2026/12/15")) << forged[0];
  for (char c : forged[0]) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << forged[0];
  // The override is a multi-byte character whose bytes are all above 0x20, so the loop before
  // would not catch it and it needs a check of its own.
  EXPECT_EQ(forged[0].find("\xe2\x80\xae"), std::string::npos) << forged[0];
}

}  // namespace
}  // namespace agent
