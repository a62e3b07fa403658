// Plugins with resource limits launched for real: through a systemd-run stand-in (the scope
// form with its properties), and on this host's cgroups as they are (the test machines mount
// cgroup v1 controllers only, where limits are not enforced and plugins run as before).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/instance.h"
#include "agent/reattach.h"
#include "agent/limits/limits.h"
#include "integration/agent/plugin_env.h"

namespace agent {
namespace {

using testing_support::PluginWorld;
using testing_support::Slurp;

class LimitsIntegrationTest : public PluginWorld {
 protected:
  PluginOptions Options(limits::Manager& m) {
    PluginOptions o;
    o.stopping = [] { return false; };
    o.plugin_logger = [](const std::string&) { return nullptr; };
    o.limits = &m;
    return o;
  }
  PluginConfig Example() {
    PluginConfig cfg;
    cfg.Exec = example;
    cfg.Limits = {.Memory = "64M", .CPU = "10%", .Tasks = "32"};
    return cfg;
  }
};

TEST_F(LimitsIntegrationTest, UnderSystemdThePluginRunsThroughAScopeWithItsLimits) {
  // A cgroup v2 root as systemd mounts it, and the stand-in in systemd-run's place.
  std::filesystem::create_directories(dir + "/cg");
  std::ofstream(dir + "/cg/cgroup.controllers") << "cpu memory pids\n";
  limits::HostEnv env = limits::HostEnv::FromSettings();
  env.cgroup_root = dir + "/cg";
  env.euid = 0;
  limits::Manager m(env);
  ASSERT_EQ(m.HostBackend(), limits::Backend::kSystemd);

  StartedPlugin r = startNewPlugin("hog", Example(), Options(m));
  ASSERT_NE(r.plugin, nullptr) << (r.error ? r.error->message() : "") << log.Dump();
  auto st = r.plugin->Status();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->status, "running");
  EXPECT_EQ(Slurp(dir + "/systemd-run.log"),
            fmt::format("{} --scope --quiet --collect --unit=kelvane-hog-{}-1 --slice=kelvane-hog.slice "
                        "--property=MemoryMax=67108864 --property=MemorySwapMax=0 --property=CPUQuota=10.00% "
                        "--property=TasksMax=32 {}\n",
                        fake_systemd_run, ::getpid(), example));
  EXPECT_TRUE(log.Has("plugin:[hog] runs with limits: memory 64M, cpu 10%, tasks 32")) << log.Dump();
  r.plugin->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  EXPECT_TRUE(r.plugin->Exited());

  // A reattachable plugin launched through the scope is reattached.
  PluginConfig keeper = Example();
  auto p = NewPlugin("patchkeeper", keeper, false, Options(m));
  ASSERT_TRUE(p.has_value()) << p.error().message() << log.Dump();
  auto record = getReattachConfig("patchkeeper");
  ASSERT_TRUE(record.has_value());
  auto again = reattachPlugin("patchkeeper", keeper, Options(m));
  ASSERT_TRUE(again.has_value()) << again.error().message() << log.Dump();
  EXPECT_EQ((*again)->Pid(), record->pid);
  (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
}

TEST_F(LimitsIntegrationTest, OnThisHostsCgroupsAPluginWithLimitsRunsAsBefore) {
  limits::HostEnv env = limits::HostEnv::FromSettings();
  if (std::filesystem::exists(env.cgroup_root + "/cgroup.controllers")) {
    GTEST_SKIP() << "this host has cgroup v2: the fallback is for hosts without it";
  }
  limits::Manager m(env);
  std::vector<std::shared_ptr<Plugin>> plugins;
  for (const char* name : {"one", "two"}) {
    StartedPlugin r = startNewPlugin(name, Example(), Options(m));
    ASSERT_NE(r.plugin, nullptr) << (r.error ? r.error->message() : "") << log.Dump();
    auto st = r.plugin->Status();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->status, "running");
    plugins.push_back(r.plugin);
  }
  EXPECT_EQ(log.Starting("plugin limits are not enforced: ").size(), 1u) << log.Dump();
  EXPECT_TRUE(log.Has("plugin limits are not enforced: no cgroup v2 hierarchy at " + env.cgroup_root +
                      " (this host has cgroup v1 controllers only); plugins run without them"))
      << log.Dump();
  EXPECT_FALSE(std::filesystem::exists(dir + "/systemd-run.log"));
  for (auto& p : plugins) {
    p->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
    EXPECT_TRUE(p->Exited());
  }
}

TEST_F(LimitsIntegrationTest, APluginLaunchedThroughTheLaunchShellIsReattached) {
  // The agent's score is lowered (here in a stand-in process table): every plugin starts
  // through the shell that sets its own back to 0, and is still the process its record names.
  std::filesystem::create_directories(dir + "/proc/self");
  std::ofstream(dir + "/proc/self/oom_score_adj") << "-900\n";
  limits::HostEnv env = limits::HostEnv::FromSettings();
  env.proc_root = dir + "/proc";
  limits::Manager m(env);
  PluginConfig cfg;
  cfg.Exec = example;
  auto p = NewPlugin("example", cfg, false, Options(m));
  ASSERT_TRUE(p.has_value()) << p.error().message() << log.Dump();
  auto record = getReattachConfig("example");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(Slurp(fmt::format("/proc/{}/oom_score_adj", record->pid)), "0\n");
  auto again = reattachPlugin("example", cfg, Options(m));
  ASSERT_TRUE(again.has_value()) << again.error().message() << log.Dump();
  EXPECT_EQ((*again)->Pid(), record->pid);
  (*p)->Kill(std::chrono::seconds(20), ExecSignal::SigKillPGID);
  EXPECT_TRUE((*p)->Exited());
}

}  // namespace
}  // namespace agent
