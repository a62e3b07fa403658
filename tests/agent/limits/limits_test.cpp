// Plugin resource limits: the size, share and count forms, the configuration keys, the
// cgroup writer against a fake cgroup v2 tree, the systemd scope form, the reasons read from
// a cgroup's event counters, the end of a whole cgroup, and the OOM score a plugin starts with.
#include "agent/limits/limits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/config/config.h"
#include "agent/log_capture.h"
#include "agent/status.h"
#include "pluginhost/process.h"

namespace limits {
namespace {

namespace fs = std::filesystem;
using agent::testing_support::LogCapture;

// The uint64_t type keeps products such as 8192 * kMiB (8589934592) in 64 bits, where plain int
// arithmetic would overflow.
constexpr uint64_t kMiB = 1024 * 1024;

// Each parser has three outcomes: an error, a value, or success holding nullopt, which means
// "infinity". The tables pair a text with one of the three, so a refused text can't be taken for a
// lifted limit.
TEST(LimitsParse, SizesSharesAndCounts) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;  // nullopt with ok: "infinity"
    bool ok;
  };
  // The base for the percentage form: 25% of 8192 MiB is the 2048 MiB expected below.
  const uint64_t ram = 8192 * kMiB;
  // Units are powers of 1024 and must be one capital letter, so "64m" and "64MB" fail. Fractions
  // work as long as they are short: 1.5G is 1.5 * 1024 = 1536 MiB, while the four decimals of
  // 1.2345G are refused. Zero is an error rather than "no limit", and 99999999999E would not fit
  // in 64 bits.
  for (const Case& c : std::vector<Case>{{"64M", 64 * kMiB, true},
                                         {" 1.5G ", 1536 * kMiB, true},
                                         {"512K", 512 * 1024, true},
                                         {"1048576", kMiB, true},
                                         {"4096B", 4096, true},
                                         {"0.25M", 256 * 1024, true},
                                         {"25%", 2048 * kMiB, true},
                                         {"infinity", std::nullopt, true},
                                         {"64Q", {}, false},
                                         {"64m", {}, false},
                                         {"64MB", {}, false},
                                         {"0", {}, false},
                                         {"-1M", {}, false},
                                         {"", {}, false},
                                         {"1.2345G", {}, false},
                                         {"101%", {}, false},
                                         {"99999999999E", {}, false}}) {
    auto r = ParseMemory(c.text, ram);
    // Stops the test before the dereference below when a text that should parse does not. For
    // refused rows the want column is not compared.
    ASSERT_EQ(r.has_value(), c.ok) << "memory " << c.text;
    if (c.ok) EXPECT_EQ(*r, c.want) << "memory " << c.text;
  }
  // CPU shares are counted in hundredths of a percent of one core, so 12.5% becomes 1250. Unlike
  // memory, a share may pass 100%: 150% is one and a half cores. The sign is required, and 0.5% is
  // refused although it is above zero.
  for (const Case& c : std::vector<Case>{{"10%", 1000, true},
                                         {"150%", 15000, true},
                                         {"12.5%", 1250, true},
                                         {"infinity", std::nullopt, true},
                                         {"10", {}, false},
                                         {"0%", {}, false},
                                         {"0.5%", {}, false},
                                         {"1.234%", {}, false},
                                         {"ten%", {}, false}}) {
    auto r = ParseCPU(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << "cpu " << c.text;
    if (c.ok) EXPECT_EQ(*r, c.want) << "cpu " << c.text;
  }
  // Task limits are whole numbers above zero; neither a fraction nor a sign is taken.
  for (const Case& c : std::vector<Case>{{"32", 32, true},
                                         {"infinity", std::nullopt, true},
                                         {"0", {}, false},
                                         {"3.5", {}, false},
                                         {"-4", {}, false},
                                         {"many", {}, false}}) {
    auto r = ParseTasks(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << "tasks " << c.text;
    if (c.ok) EXPECT_EQ(*r, c.want) << "tasks " << c.text;
  }
}

TEST(LimitsParse, OwnLimitsWinKindByKindAndInfinityLiftsADefault) {
  agent::PluginLimits defaults{.Memory = "256M", .CPU = "50%", .Tasks = "100"};
  std::vector<std::string> errors;
  // The merge goes kind by kind: memory comes from the plugin's own limits, tasks from the
  // defaults because the plugin names none, and "infinity" beats the default of 50% instead of
  // falling back to it.
  Limits l = Resolve({.Memory = "64M", .CPU = "infinity"}, defaults, 0, &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(l.memory_bytes, 64 * kMiB);
  EXPECT_EQ(l.cpu_permyriad, std::nullopt);  // lifted
  EXPECT_EQ(l.tasks, 100u);                  // from the default
  // The lifted CPU limit is left out of the text, just like one that was never set.
  EXPECT_EQ(l.Describe(), "memory 64M, tasks 100");

  // A value that does not parse leaves its kind unlimited and adds one message, so one bad key
  // does not hide the next. The messages come in the order memory, then tasks.
  l = Resolve({.Memory = "64Q", .Tasks = "x"}, {}, 0, &errors);
  EXPECT_FALSE(l.Any());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "memory \"64Q\": unknown unit (K, M, G, T, P or E)");
  EXPECT_EQ(errors[1], "tasks \"x\": not a whole number");
  EXPECT_TRUE(CheckLimits({.Memory = "10%", .CPU = "200%", .Tasks = "32"}).empty());
  EXPECT_EQ(CheckLimits({.CPU = "10"}), std::vector<std::string>{"cpu \"10\": a share of one core must be a percentage such as 10%"});
}

// In a systemd slice name a dash marks nesting: a-b.slice lies inside a.slice. A dash in a
// plugin's name therefore has to become \x2d, or it would add a level to the tree. A leading dot
// is escaped too, while underscore and colon stay as they are.
TEST(LimitsParse, UnitNamesAreEscapedAsSystemdDoes) {
  EXPECT_EQ(EscapeUnitName("hostvitals"), "hostvitals");
  EXPECT_EQ(EscapeUnitName("my-plug/x y"), "my\\x2dplug\\x2fx\\x20y");
  EXPECT_EQ(EscapeUnitName(".hidden_a:b"), "\\x2ehidden_a:b");
}

// Gives each test a folder of its own, removed afterwards with everything in it. Paths handed to
// Write are relative to that folder; Slurp takes full paths.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kv-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Replaces the whole content of a file, creating parent folders on the way. The stream is a
  // temporary that closes at the end of its statement, so the bytes are in the file before the
  // path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir;
};

TEST_F(TempDir, ConfigurationKeysLoadAndWriteBack) {
  // The keys someday and swap are unknown to the loader and must not make it fail. The value of
  // tasks is a bare 32 here, yet it is kept as text like the other limits.
  const std::string path = Write("agent.yml", R"(logDir: ""
pluginLimits:
  memory: 256M
  someday: yes
plugins:
  hog:
    exec: /usr/libexec/hog
    limits:
      memory: 64M
      cpu: 10%
      tasks: 32
      swap: 0
  plain:
    exec: /usr/libexec/plain
)");
  agent::AgentConfig c;
  ASSERT_TRUE(agent::loadConfig(path, c));
  EXPECT_EQ(c.DefaultPluginLimits, (agent::PluginLimits{.Memory = "256M"}));
  EXPECT_EQ(c.Plugins["hog"].Limits, (agent::PluginLimits{.Memory = "64M", .CPU = "10%", .Tasks = "32"}));
  EXPECT_TRUE(c.Plugins["plain"].Limits.empty());

  // Written back only where set, and read back the same.
  const std::string text = agent::formatConfig(c);
  EXPECT_NE(text.find("pluginLimits:\n  memory: 256M\n"), std::string::npos) << text;
  // The quotes around 32 mark it as a string, whereas 64M and 10% cannot be mistaken for numbers
  // and stay bare.
  EXPECT_NE(text.find("    limits:\n      memory: 64M\n      cpu: 10%\n      tasks: \"32\"\n"), std::string::npos)
      << text;
  // The search starts at "plain:", behind the block of hog, so it proves that a plugin without
  // limits gets no empty limits block.
  EXPECT_EQ(text.find("limits", text.find("plain:")), std::string::npos) << text;
  const std::string again = Write("again.yml", text);
  agent::AgentConfig c2;
  ASSERT_TRUE(agent::loadConfig(again, c2));
  EXPECT_EQ(c2, c);

  // A limits block of the wrong shape is a configuration error, as for any other key.
  agent::AgentConfig bad;
  // The list stands where a mapping is required. This differs from an unknown key inside the
  // block, which is skipped.
  EXPECT_FALSE(agent::loadConfig(Write("bad.yml", "plugins:\n  a:\n    limits: [64M]\n"), bad));
}

// A fake cgroup v2 tree: the agent (pid 4242) in /agent.service, no systemd.
class FakeV2 : public TempDir {
 protected:
  void SetUp() override {
    // Has to come first, since the paths below are built from dir.
    TempDir::SetUp();
    env.cgroup_root = dir + "/cg";
    env.proc_root = dir + "/proc";
    // Neither systemd path exists, which steers the Manager to writing cgroup files itself. The
    // systemd test points both at things that do exist.
    env.systemd_run_path = dir + "/no-systemd-run";
    env.systemd_runtime_dir = dir + "/no-systemd";
    // Root is claimed here, so the outcome does not depend on the account that runs the tests.
    env.euid = 0;
    // Must match the proc/4242 entry below, through which the agent's own cgroup is found.
    env.self_pid = 4242;
    env.physical_ram = 1024 * kMiB;
    Write("cg/cgroup.controllers", "cpuset cpu io memory pids\n");
    Write("cg/agent.service/cgroup.controllers", "cpu memory pids\n");
    Write("cg/agent.service/cgroup.subtree_control", "");
    // The "0::" prefix is how the kernel lists the v2 hierarchy in a process's cgroup file.
    Write("proc/4242/cgroup", "0::/agent.service\n");
    Write("proc/self/oom_score_adj", "0\n");
    log.Install();
  }
  // The files the kernel would make in a new plugin cgroup.
  void KernelFiles(const std::string& rel) {
    // The path in rel starts at the test folder, so it includes "cg/". Event counters and
    // cgroup.kill are left out; tests that need them write them on their own.
    for (const char* f : {"memory.max", "memory.swap.max", "cpu.max", "pids.max", "cgroup.procs"}) Write(rel + "/" + f, "");
  }

  HostEnv env;
  LogCapture log;
};

pluginhost::Command PlainCommand() {
  pluginhost::Command c;
  c.path = "/usr/libexec/hog";
  c.args = {"/usr/libexec/hog", "--fast"};
  return c;
}

TEST_F(FakeV2, WritesTheLimitsIntoAFolderUnderTheAgentsCgroupAndLaunchesIntoIt) {
  // The folder is there already (a leftover): it is reused. On the real file system the
  // kernel makes its files; here they are made beforehand.
  KernelFiles("cg/agent.service/kelvane-hog");
  Manager m(env);
  // Prepare does the work before the process exists: it switches controllers on, writes the limits
  // and returns the changed command together with a tracker for the later life of the process.
  Launch l = m.Prepare("hog", {.Memory = "64M", .CPU = "10%", .Tasks = "32"}, PlainCommand());
  ASSERT_NE(l.tracker, nullptr);
  const std::string cg = env.cgroup_root + "/agent.service/kelvane-hog";
  // 64 * 1048576 bytes.
  EXPECT_EQ(Slurp(cg + "/memory.max"), "67108864");
  // Without a swap limit of zero, a plugin at its memory limit could go on growing into swap.
  EXPECT_EQ(Slurp(cg + "/memory.swap.max"), "0");
  // The format is quota and period in microseconds: 10% of a period of 100000 is 10000.
  EXPECT_EQ(Slurp(cg + "/cpu.max"), "10000 100000");
  EXPECT_EQ(Slurp(cg + "/pids.max"), "32");
  // The last controller switched on for the agent's children (the fake file keeps one write).
  EXPECT_EQ(Slurp(env.cgroup_root + "/agent.service/cgroup.subtree_control"), "+pids");
  EXPECT_TRUE(log.Has("plugin:[hog] runs with limits: memory 64M, cpu 10%, tasks 32"));

  // The launch form: a shell that moves itself into the cgroup, then becomes the plugin.
  EXPECT_EQ(l.command.path, "/bin/sh");
  // Logs go on naming the plugin, although the program started is now a shell.
  EXPECT_EQ(l.command.LogPath(), "/usr/libexec/hog");
  ASSERT_EQ(l.command.args.size(), 6u);
  // Writing 0 to cgroup.procs moves the writer itself, and exec keeps the process, so the plugin
  // has the same pid and is inside the cgroup from its first instruction. If the move fails, the
  // shell leaves with 126 and the plugin does not start.
  EXPECT_EQ(l.command.args[2], "echo 0 >'" + cg + "/cgroup.procs' || exit 126; exec \"$@\"");
  // With sh -c the first word after the script becomes $0, so a filler name is needed there; "$@"
  // then holds exactly the plugin's own argument vector.
  EXPECT_EQ(std::vector<std::string>(l.command.args.begin() + 3, l.command.args.end()),
            (std::vector<std::string>{"kelvane-launch", "/usr/libexec/hog", "--fast"}));

  // Only the limits set are written.
  Manager m2(env);
  // Cuts the test folder off the front of cg because Write adds it again. The text is what an
  // unlimited cpu.max looks like, so a stray write by Prepare would show.
  Write(cg.substr(dir.size() + 1) + "/cpu.max", "max 100000");
  ASSERT_NE(m2.Prepare("hog", {.Memory = "1G"}, PlainCommand()).tracker, nullptr);
  EXPECT_EQ(Slurp(cg + "/memory.max"), "1073741824");
  EXPECT_EQ(Slurp(cg + "/cpu.max"), "max 100000");
}

TEST_F(FakeV2, WithoutCgroupV2OneLineAndThePluginRunsAsBefore) {
  fs::remove(env.cgroup_root + "/cgroup.controllers");  // as on hosts with v1 controllers only
  Manager m(env);
  // Three launches, one log line: the host's lack of support is reported once per Manager, not at
  // each plugin start.
  for (int i = 0; i < 3; ++i) {
    Launch l = m.Prepare("hog", {.Memory = "64M"}, PlainCommand());
    EXPECT_EQ(l.tracker, nullptr);
    EXPECT_EQ(l.command.path, "/usr/libexec/hog");
    EXPECT_EQ(l.command.args, PlainCommand().args);
  }
  EXPECT_EQ(m.HostBackend(), Backend::kNone);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "plugin limits are not enforced: no cgroup v2 hierarchy at " + env.cgroup_root +
                             " (this host has cgroup v1 controllers only); plugins run without them"});
  EXPECT_FALSE(fs::exists(env.cgroup_root + "/agent.service/kelvane-hog"));
}

TEST_F(FakeV2, NoLimitsNoCgroupAndAnUnwritableTreeFallsBack) {
  Manager m(env);
  // With no limit set the command comes back untouched and nothing is logged, not even which
  // backend the host has.
  Launch l = m.Prepare("plain", {}, PlainCommand());
  EXPECT_EQ(l.tracker, nullptr);
  EXPECT_EQ(l.command.path, "/usr/libexec/hog");
  EXPECT_TRUE(log.Lines().empty());

  // The controller cannot be switched on: the plugin runs without limits, and says why.
  fs::remove(env.cgroup_root + "/agent.service/cgroup.subtree_control");
  // A folder in place of the file makes opening it for writing fail for root as well, which
  // permission bits would not do.
  fs::create_directories(env.cgroup_root + "/agent.service/cgroup.subtree_control");
  l = m.Prepare("hog", {.Tasks = "32"}, PlainCommand());
  EXPECT_EQ(l.tracker, nullptr);
  EXPECT_EQ(l.command.path, "/usr/libexec/hog");
  ASSERT_EQ(log.Lines().size(), 1u);
  // A match at position 0 checks the beginning only; the rest of the line depends on the system's
  // error text.
  EXPECT_EQ(log.Lines()[0].rfind("plugin:[hog] limits are not enforced: open " + env.cgroup_root, 0), 0u)
      << log.Lines()[0];
}

TEST_F(FakeV2, TheReasonIsReadFromTheCgroupsCountersAndTheWholeCgroupEnds) {
  KernelFiles("cg/agent.service/kelvane-hog");
  Manager m(env);
  Launch l = m.Prepare("hog", {.Memory = "64M", .Tasks = "32"}, PlainCommand());
  ASSERT_NE(l.tracker, nullptr);
  const std::string cg = env.cgroup_root + "/agent.service/kelvane-hog";
  // These counts stand before Bind and serve as the baseline. What is reported later are
  // differences: 9 - 4 = 5 refused forks and 2 - 1 = 1 killed process.
  Write("cg/agent.service/kelvane-hog/memory.events", "low 0\nhigh 0\nmax 7\noom 1\noom_kill 1\n");
  Write("cg/agent.service/kelvane-hog/pids.events", "max 4\n");

  // A helper that left the plugin's process group, still in the plugin's cgroup.
  pid_t helper = ::fork();
  // The new session takes the helper out of reach of a signal sent to the plugin's process group,
  // so only the cgroup still ties it to the plugin. It sleeps until a signal ends it.
  if (helper == 0) {
    ::setsid();
    ::pause();
    ::_exit(0);
  }
  Write("proc/5000/cgroup", "0::/agent.service/kelvane-hog\n");
  // A real pid in the fake list: this tree has no cgroup.kill, so ending the cgroup means
  // signalling the processes listed here.
  Write("cg/agent.service/kelvane-hog/cgroup.procs", std::to_string(helper) + "\n");
  l.tracker->Bind(5000);
  EXPECT_EQ(l.tracker->Cgroup(), cg);

  pluginkit::PluginStatus running{.name = "hog", .version = "1.0", .status = "running", .messages = {"ok"}};
  // Nothing new since the launch: the status passes unchanged.
  EXPECT_EQ(*l.tracker->Annotate(running, false), running);
  // Forks refused, and a process killed for memory, while the plugin lives.
  Write("cg/agent.service/kelvane-hog/pids.events", "max 9\n");
  // Counters are found by key, so the lines missing from this version of the file do not matter.
  Write("cg/agent.service/kelvane-hog/memory.events", "oom 2\noom_kill 2\n");
  auto s = l.tracker->Annotate(running, false);
  ASSERT_TRUE(s);
  // Reasons are appended behind the plugin's own messages, which stay as they are.
  EXPECT_EQ(s->messages, (std::vector<std::string>{"ok", "task limit 32 reached",
                                                   "a process was killed: memory limit 64M reached"}));
  EXPECT_TRUE(log.Has("plugin:[hog] task limit 32 reached: 5 forks refused"));
  EXPECT_TRUE(log.Has("plugin:[hog] memory limit 64M reached: 1 processes killed"));
  // Refusals that go on are in the status at each look, logged only when they begin.
  Write("cg/agent.service/kelvane-hog/pids.events", "max 12\n");
  log.Clear();
  // Three more refusals (12 - 9) count as the same run as before, hence a status message but no
  // log line.
  EXPECT_EQ(l.tracker->Annotate(running, false)->messages,
            (std::vector<std::string>{"ok", "task limit 32 reached"}));
  EXPECT_TRUE(log.Lines().empty());
  // A look without new refusals ends the run, so the single refusal that follows (13 - 12) is
  // logged as a new one.
  EXPECT_EQ(*l.tracker->Annotate(running, false), running);  // nothing new
  Write("cg/agent.service/kelvane-hog/pids.events", "max 13\n");
  (void)l.tracker->Annotate(running, false);
  EXPECT_TRUE(log.Has("plugin:[hog] task limit 32 reached: 1 forks refused"));

  // The kernel kills the plugin itself: its failed status says why, once logged.
  Write("cg/agent.service/kelvane-hog/memory.events", "oom 3\noom_kill 3\n");
  log.Clear();
  // The second argument says that the process is gone. The kill count rose from 2 to 3, so the
  // reason takes the place of the bare rpc error.
  auto dead = l.tracker->Annotate(base::Fail("rpc error: code = Unavailable"), true);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(), "killed: memory limit 64M reached");
  l.tracker->Ended();  // again, as the exit callback does: nothing more
  // Comparing the whole log proves that Annotate and Ended together report the death once.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"plugin:[hog] killed: memory limit 64M reached"});

  // The helper was ended with the plugin.
  int status = 0;
  // The helper is a child of this test and has to be reaped here. The call blocks until the helper
  // has ended.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: its pid may now name anyone else's process.
  Write("cg/agent.service/kelvane-hog/cgroup.procs", "");

  // The next process of the plugin tells why the previous one ended; a plain exit of that
  // one clears it for the one after.
  Launch next = m.Prepare("hog", {.Memory = "64M"}, PlainCommand());
  ASSERT_NE(next.tracker, nullptr);
  // The reason is carried from one tracker to the next through the Manager, so it is there even
  // before Bind.
  auto s2 = next.tracker->Annotate(running, false);
  EXPECT_EQ(s2->messages, (std::vector<std::string>{"ok", "previous process killed: memory limit 64M reached"}));
  next.tracker->Bind(5000);
  // The kill count still reads 3 from the process before. It did not rise during this one's life,
  // so the error passes through unchanged.
  EXPECT_EQ(next.tracker->Annotate(base::Fail("gone"), true).error().message(), "gone");
  Launch third = m.Prepare("hog", {.Memory = "64M"}, PlainCommand());
  EXPECT_EQ(*third.tracker->Annotate(running, false), running);
}

TEST_F(FakeV2, CgroupKillIsUsedWhereTheKernelHasIt) {
  KernelFiles("cg/agent.service/kelvane-hog");
  // Where this file exists, one write of 1 makes the kernel kill the whole cgroup, including
  // processes forked meanwhile, which a walk through a pid list could miss.
  Write("cg/agent.service/kelvane-hog/cgroup.kill", "");
  Manager m(env);
  Launch l = m.Prepare("hog", {.Tasks = "32"}, PlainCommand());
  Write("proc/5000/cgroup", "0::/agent.service/kelvane-hog\n");
  l.tracker->Bind(5000);
  l.tracker->Ended();
  EXPECT_EQ(Slurp(env.cgroup_root + "/agent.service/kelvane-hog/cgroup.kill"), "1");
}

TEST_F(FakeV2, AProcessOutsideItsOwnCgroupIsNeverEnded) {
  KernelFiles("cg/agent.service/kelvane-hog");
  Write("cg/agent.service/kelvane-hog/cgroup.kill", "");
  // Both cgroups get an empty kill file, so that a write to either one would be seen.
  Write("cg/agent.service/cgroup.kill", "");
  Manager m(env);
  Launch l = m.Prepare("hog", {.Tasks = "32"}, PlainCommand());
  Write("cg/agent.service/kelvane-hog/cgroup.kill", "");  // the leftover clean-up of the launch
  // The process sits in the agent's own cgroup (it escaped, or was never moved).
  Write("proc/5000/cgroup", "0::/agent.service\n");
  l.tracker->Bind(5000);
  // The cgroup read from /proc is not the one prepared for this plugin, so the tracker holds none.
  // Killing by that path would end the agent itself.
  EXPECT_EQ(l.tracker->Cgroup(), "");
  l.tracker->Ended();
  EXPECT_EQ(Slurp(env.cgroup_root + "/agent.service/cgroup.kill"), "");
  EXPECT_EQ(Slurp(env.cgroup_root + "/agent.service/kelvane-hog/cgroup.kill"), "");
  // No usage is reported either, since the figures would be those of the agent's cgroup.
  EXPECT_EQ(m.Sample(5000, std::chrono::steady_clock::now()), std::nullopt);
}

TEST_F(FakeV2, UsageOfAPluginCgroupAndItsShareOfACore) {
  KernelFiles("cg/agent.service/kelvane-hog");
  Write("cg/agent.service/kelvane-hog/memory.current", "13107200\n");
  Write("cg/agent.service/kelvane-hog/cpu.stat", "usage_usec 2000000\nuser_usec 1500000\n");
  Write("proc/5000/cgroup", "0::/agent.service/kelvane-hog\n");
  Manager m(env);
  // The caller passes the time in, so fixed points give an interval of exactly ten seconds without
  // sleeping.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  auto u = m.Sample(5000, t0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->memory_bytes, 13107200u);
  EXPECT_EQ(u->cpu_usec, 2000000u);
  // A share needs two samples. The first gives totals only and is remembered for the next call.
  EXPECT_EQ(u->cpu_permyriad, std::nullopt);
  Write("cg/agent.service/kelvane-hog/cpu.stat", "usage_usec 3000000\n");
  u = m.Sample(5000, t0 + std::chrono::seconds(10));
  // (3000000 - 2000000) / 10000000 of a core, in hundredths of a percent, is 1000.
  EXPECT_EQ(u->cpu_permyriad, 1000u);  // 1 s of CPU in 10 s: 10%
}

TEST_F(FakeV2, UnderSystemdATransientScopeInASliceOfThePlugin) {
  // An empty file is enough, because the test compares the command that is built and does not run
  // it.
  Write("systemd-run", "");
  fs::create_directories(dir + "/run-systemd");
  env.systemd_run_path = dir + "/systemd-run";
  env.systemd_runtime_dir = dir + "/run-systemd";
  Manager m(env);
  Launch l = m.Prepare("my-hog", {.Memory = "64M", .CPU = "10%", .Tasks = "32"}, PlainCommand());
  ASSERT_NE(l.tracker, nullptr);
  EXPECT_EQ(l.command.path, env.systemd_run_path);
  EXPECT_EQ(l.command.LogPath(), "/usr/libexec/hog");
  // The scope name holds the agent's pid and a launch counter, so a restart does not collide with
  // a unit still present. The slice name has neither, so it stays the same across launches of the
  // plugin.
  EXPECT_EQ(l.command.args,
            (std::vector<std::string>{env.systemd_run_path, "--scope", "--quiet", "--collect",
                                      "--unit=kelvane-my\\x2dhog-4242-1", "--slice=kelvane-my\\x2dhog.slice",
                                      "--property=MemoryMax=67108864", "--property=MemorySwapMax=0",
                                      "--property=CPUQuota=10.00%", "--property=TasksMax=32", "/usr/libexec/hog",
                                      "--fast"}));
  EXPECT_FALSE(fs::exists(env.cgroup_root + "/agent.service/kelvane-my\\x2dhog"));

  // The scoped form of a plugin named scoperun gets the limits in its own scope.
  pluginhost::Command scoped;
  scoped.path = "/usr/bin/sudo";
  // The plugin's name occurs both as the value of --unit and in the program path. The new options
  // must go after the existing ones and right before the program, or they would be passed to the
  // plugin as arguments.
  scoped.args = {"/usr/bin/sudo", "-n", env.systemd_run_path, "-G", "--unit", "scoperun", "--scope",
                 "--slice=kelvane.slice", "/opt/scoperun", "a"};
  Launch s = m.Prepare("scoperun", {.Tasks = "8"}, scoped);
  EXPECT_EQ(s.command.args,
            (std::vector<std::string>{"/usr/bin/sudo", "-n", env.systemd_run_path, "-G", "--unit", "scoperun", "--scope",
                                      "--slice=kelvane.slice", "--unit=kelvane-scoperun-4242-2",
                                      "--slice=kelvane-scoperun.slice", "--property=TasksMax=8", "/opt/scoperun", "a"}));

  // The reason is read from the slice, which outlives the scope.
  const std::string slice = "kelvane.slice/kelvane-my\\x2dhog.slice";
  // Only the slice gets a counter file. In cgroup v2 the memory events of a group include those of
  // its descendants, so a kill inside the scope shows up here.
  Write("cg/" + slice + "/memory.events", "oom_kill 0\n");
  Write("proc/5000/cgroup", "0::/" + slice + "/kelvane-my\\x2dhog-4242-1.scope\n");
  l.tracker->Bind(5000);
  EXPECT_EQ(l.tracker->Cgroup(), env.cgroup_root + "/" + slice + "/kelvane-my\\x2dhog-4242-1.scope");
  Write("cg/" + slice + "/memory.events", "oom_kill 1\n");
  EXPECT_EQ(l.tracker->ExitReason(), "killed: memory limit 64M reached");

  // A reattached process is adopted in the scope of an earlier agent, never in another unit.
  Write("proc/5001/cgroup", "0::/" + slice + "/kelvane-my\\x2dhog-1111-3.scope\n");
  // Pid 1111 in the scope name is not this agent's 4242; the plugin's slice and the name pattern
  // are enough to recognise it.
  EXPECT_NE(m.Adopt("my-hog", {.Memory = "64M"}, 5001)->Cgroup(), "");
  Write("proc/5002/cgroup", "0::/system.slice/Kelvane.service\n");
  // Adopt still returns a tracker for a process in a foreign unit, but one without a cgroup. With
  // no limits configured, as in the next check, there is no tracker at all.
  EXPECT_EQ(m.Adopt("my-hog", {.Memory = "64M"}, 5002)->Cgroup(), "");
  EXPECT_EQ(m.Adopt("my-hog", {}, 5001), nullptr);

  // Only root may make system scopes.
  env.euid = 1000;
  Manager user(env);
  EXPECT_EQ(user.Prepare("my-hog", {.Memory = "64M"}, PlainCommand()).tracker, nullptr);
  EXPECT_TRUE(log.Has("plugin limits are not enforced: the agent does not run as root, and only root may make system "
                      "scopes; plugins run without them"));
}

// Runs `cmd` with standard output into `out` and waits for it; its exit status.
int RunTo(const pluginhost::Command& cmd, const std::string& out, int oom_score_adj) {
  // The result is -1 if the program ended by a signal. Codes 99 and 98 come from the child's own
  // failures, before and at exec, and 126 from the launch script.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // The score is set in the child, so the test process keeps its own; it is inherited across
    // exec.
    if (oom_score_adj != 0) {
      int o = ::open("/proc/self/oom_score_adj", O_WRONLY);
      std::string v = std::to_string(oom_score_adj);
      // Lowering the score needs a privilege, so the code 99 lets the caller tell a missing
      // privilege from a failed launch.
      if (o < 0 || ::write(o, v.data(), v.size()) != static_cast<ssize_t>(v.size())) ::_exit(99);
      ::close(o);
    }
    std::vector<std::string> argv = cmd.Argv();
    std::vector<char*> a;
    // The pointers refer to the strings in argv, which must stay alive and unchanged until exec.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(cmd.path.c_str(), a.data());
    ::_exit(98);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FakeV2, TheLaunchShellReallyEntersTheCgroupAndKeepsTheArgumentVector) {
  KernelFiles("cg/agent.service/kelvane-hog");
  Manager m(env);
  pluginhost::Command cat;
  cat.path = "/bin/cat";
  // The program prints its own argument vector, with a NUL byte after each argument.
  cat.args = {"/bin/cat", "/proc/self/cmdline"};
  Launch l = m.Prepare("hog", {.Tasks = "32"}, cat);
  ASSERT_EQ(RunTo(l.command, dir + "/out", 0), 0);
  EXPECT_EQ(Slurp(env.cgroup_root + "/agent.service/kelvane-hog/cgroup.procs"), "0\n");
  // The explicit length keeps the NUL bytes: 9 for "/bin/cat" and 19 for the path, 28 in all.
  // Without it the string would end at the first one.
  EXPECT_EQ(Slurp(dir + "/out"), std::string("/bin/cat\0/proc/self/cmdline\0", 28));

  // A stand-in program keeps the argv[0] it is given.
  cat.args = {"/usr/bin/sudo", "/proc/self/cmdline"};
  l = m.Prepare("hog", {.Tasks = "32"}, cat);
  ASSERT_EQ(RunTo(l.command, dir + "/out", 0), 0);
  EXPECT_EQ(Slurp(dir + "/out"), std::string("/usr/bin/sudo\0/proc/self/cmdline\0", 33));

  // A cgroup it cannot enter: the launch fails rather than run without limits.
  fs::remove(env.cgroup_root + "/agent.service/kelvane-hog/cgroup.procs");
  // The command was built while the file was still good; a folder in its place makes the shell's
  // redirection fail, even for root.
  fs::create_directories(env.cgroup_root + "/agent.service/kelvane-hog/cgroup.procs");
  EXPECT_EQ(RunTo(l.command, dir + "/out", 0), 126);
}

TEST_F(FakeV2, PluginsStartWithTheDefaultOOMScoreWhenTheAgentsIsLowered) {
  ASSERT_TRUE(LowerOwnOOMScore(env.proc_root));
  EXPECT_EQ(Slurp(env.proc_root + "/self/oom_score_adj"), "-900");
  EXPECT_TRUE(log.Has("agent OOM score adjustment set to -900; plugins start with 0"));
  EXPECT_FALSE(LowerOwnOOMScore(dir + "/nowhere"));

  Manager m(env);
  pluginhost::Command cat;
  cat.path = "/bin/cat";
  cat.args = {"/bin/cat", "/proc/self/oom_score_adj"};
  Launch l = m.Prepare("plain", {}, cat);
  EXPECT_EQ(l.tracker, nullptr);
  // Even without limits the command is wrapped, because a process inherits the score of its parent
  // and the plugin would otherwise be as protected as the agent.
  EXPECT_EQ(l.command.path, "/bin/sh");
  // The shell resets its own score in the real /proc, not in the fake tree, and then becomes the
  // plugin.
  EXPECT_EQ(l.command.args[2], "echo 0 >/proc/self/oom_score_adj || exit 126; exec \"$@\"");
  // For real: a launcher at -900 starts the plugin at 0.
  const int rc = RunTo(l.command, dir + "/out", -900);
  if (rc == 99) GTEST_SKIP() << "this machine lets no process lower its OOM score";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Slurp(dir + "/out"), "0\n");
}

TEST(LimitsStatusRecord, UsageRoundTripsAndOlderRecordsReadWithoutIt) {
  agent::StatusRecord r;
  r.agentVersion = "1";
  r.pid = 7;
  agent::PluginStatusEntry p{.name = "hog", .pid = 12};
  p.memoryBytes = 13107200;
  p.cpuUsageUsec = 2500000;
  p.cpuPermyriad = 1234;
  // One entry with usage and one without, to show that unset figures are left out of the text and
  // are still unset when read back.
  r.plugins = {p, agent::PluginStatusEntry{.name = "plain"}};
  const std::string text = agent::FormatStatusRecord(r);
  // The search begins at the second plugin, so the figures of hog cannot match.
  EXPECT_EQ(text.find("memoryBytes", text.find("\"plain\"")), std::string::npos) << text;
  auto back = agent::ParseStatusRecord(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace limits
