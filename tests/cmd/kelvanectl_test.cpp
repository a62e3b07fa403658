// kelvanectl against status records of each kind and a table of configurations.
#include "cmd/kelvanectl/kelvanectl.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/identity.h"
#include "agent/status.h"
#include "pluginhost/peer.h"
#include "base/fake_clock.h"
#include "base/settings.h"

namespace kelvanectl {
namespace {

// Drives kelvanectl's Main in-process and checks exit codes and printed text for `status`,
// `check-config` and `end-reattachable`. Each test gets its own temporary folder, and the
// process-wide settings point into it until TearDown resets them. For `status`, a test takes the
// healthy record from Record, spoils one part of it, saves it with Store and calls Run. For
// `check-config` it writes YAML instead. Run leaves the two output streams in `out` and `err`,
// where the assertions look. Two tests also fork real child processes, because what they check
// depends on live pids, and they must kill and reap them.
class KelvanectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvanectl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base::Settings s;
    s.status_file = dir + "/status.json";
    s.config_file = dir + "/etc-agent.yml";
    s.packaged_config_file = dir + "/etc-agent.yml.rpmnew";
    s.self_exe = dir + "/bin/kelvanectl";  // the executable's folder candidate
    base::SetSettings(s);
    Write("bin/kelvanectl", "", 0755);
  }
  void TearDown() override {
    base::SetSettings(base::Settings{});
    std::filesystem::remove_all(dir);
  }

  // Parent folders are made on demand, so a name like "cases/agent.yml" works at once. The inner
  // block closes the stream before the mode is set, and the explicit chmod is needed because the
  // umask would otherwise strip bits from modes such as 0777, on which the checks for loose
  // permissions depend.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const std::string p = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    { std::ofstream(p, std::ios::binary) << content; }
    ::chmod(p.c_str(), mode);
    return p;
  }

  // Every call overwrites `out` and `err`, so text that is needed after a later Run has to be
  // copied first. Main gets the fake clock, which makes it measure a record's age against the same
  // time that Record used.
  int Run(std::vector<std::string> args) {
    std::ostringstream o, e;
    int rc = Main(args, o, e, clock);
    out = o.str();
    err = e.str();
    return rc;
  }

  // The baseline on which `status` exits 0 while it is fresh: alpha is wanted and running, beta is
  // off locally and has no desired state, delta is wanted disabled and is stopped. `age` moves
  // only the record's time back; with the period of 10 minutes it decides whether the record
  // counts as stale.
  agent::StatusRecord Record(base::Clock::Duration age) {
    agent::StatusRecord r;
    r.agentVersion = "1.44.0-5257";
    r.pid = 321;
    r.time = clock.Now() - age;
    r.healthCheckInterval = std::chrono::minutes(10);
    r.plugins = {
        {.name = "alpha", .desiredState = "Enable", .foundState = "running", .status = "running", .version = "2.1",
         .pid = 4242},
        {.name = "beta", .status = "disabled", .version = "NA", .message = "off", .disabledLocally = true,
         .disabledReason = "disabled by config"},
        {.name = "delta", .desiredState = "Disable", .foundState = "stopped", .status = "stopped", .version = "1"},
    };
    r.lastReport = agent::ReportOutcome{r.time, false, 204, std::nullopt};
    return r;
  }

  // Uses the agent's own formatter, so kelvanectl reads what the agent would write and not a
  // hand-made imitation of it.
  void Store(const agent::StatusRecord& r) { Write("status.json", agent::FormatStatusRecord(r)); }

  std::string dir;
  // The tests take all record times from this clock and do not advance it, so printed ages such as
  // "(1m35s ago)" are exact.
  base::FakeClock clock;
  std::string out, err;
};

// The codes checked here: 0 when all is as desired, 1 when a plugin is not, 2 for wrong usage, 3
// when the record is stale, missing or unreadable, 4 when the agent has stopped.
TEST_F(KelvanectlTest, StatusExitCodes) {
  auto healthy = Record(std::chrono::minutes(3));
  auto one_off = healthy;
  one_off.plugins[0].status = "error";  // wanted running, is not
  auto disabled_running = healthy;
  // delta is wanted disabled, so a running delta is as much a deviation as an enabled plugin that
  // is not running.
  disabled_running.plugins[2].status = "running";
  auto stale = Record(std::chrono::minutes(21));  // two periods of 10m have passed
  // 21 minutes is more than two periods of 10m but less than two of 15m, so the same record exits
  // 3 by itself and 0 with `--period 15m`. The other way round, the healthy record of 3 minutes is
  // stale with `--period=1m`.
  auto fresh_by_flag = stale;
  auto stopped = Record(std::chrono::minutes(3));
  stopped.stopped = agent::AgentStopped{stopped.time, {{"example", 77}}};
  // Thirty hours is far beyond the stale limit, yet 4 is expected and not 3: a recorded stop takes
  // precedence over the record's age.
  auto stopped_long_ago = Record(std::chrono::hours(30));
  stopped_long_ago.stopped = agent::AgentStopped{stopped_long_ago.time, {}};

  struct Case {
    std::string name;
    // A closure and not file content, because some cases remove the record or put a folder in its
    // place. It captures the records above by reference and runs while they are still in scope.
    std::function<void()> prepare;
    std::vector<std::string> args;
    int want;
  };
  const std::vector<Case> cases = {
      {"all desired", [&] { Store(healthy); }, {"status"}, 0},
      {"all desired, json", [&] { Store(healthy); }, {"status", "--json"}, 0},
      {"enabled plugin in error", [&] { Store(one_off); }, {"status"}, 1},
      {"disabled plugin running", [&] { Store(disabled_running); }, {"status", "--json"}, 1},
      {"stale", [&] { Store(stale); }, {"status"}, 3},
      {"stopped", [&] { Store(stopped); }, {"status"}, 4},
      {"stopped, json", [&] { Store(stopped); }, {"status", "--json"}, 4},
      {"stopped long ago", [&] { Store(stopped_long_ago); }, {"status"}, 4},
      {"stale by the record, fresh with --period", [&] { Store(fresh_by_flag); }, {"status", "--period", "15m"}, 0},
      {"fresh by the record, stale with --period", [&] { Store(healthy); }, {"status", "--period=1m"}, 3},
      {"missing", [&] { std::filesystem::remove(dir + "/status.json"); }, {"status"}, 3},
      {"not a record", [&] { Write("status.json", "{\"agentVersion\": 3"); }, {"status"}, 3},
      {"a folder in its place",
       [&] { std::filesystem::create_directory(dir + "/folder"); },
       {"status", "--file", dir + "/folder"},
       3},
      {"other file by flag", [&] { Write("other.json", agent::FormatStatusRecord(one_off)); },
       {"status", "--file=" + dir + "/other.json"}, 1},
      {"unknown option", [&] { Store(healthy); }, {"status", "--yaml"}, 2},
      {"bad period", [&] { Store(healthy); }, {"status", "--period", "soon"}, 2},
      {"unknown command", [] {}, {"stauts"}, 2},
      {"no command", [] {}, {}, 2},
      {"help", [] {}, {"--help"}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so each starts with what the one before left behind. That helps
    // the "other file by flag" case: status.json is still the broken text of an earlier case,
    // which would give 3, so a result of 1 shows that the file named by the flag was read.
    c.prepare();
    EXPECT_EQ(Run(c.args), c.want) << c.name << "\nout:\n" << out << "err:\n" << err;
  }
}

TEST_F(KelvanectlTest, StatusTableAndJson) {
  // 95 seconds prints as 1m35s and is well inside two periods of 10m, so the exit code 1 below
  // comes from delta and not from a stale record.
  auto r = Record(std::chrono::seconds(95));
  r.plugins[0].message = "line one\nline two";
  r.plugins[2].status = "running";
  // Texts that would steer the operator's terminal: a clear-screen, a title, a bell, C1 CSI.
  r.plugins[2].version = "1\x1b[2J\x1b]0;owned\x07\xc2\x9b" "31m";
  // \a is the byte 0x07, hence the \x07 in the expected text.
  r.lastReport->error = "HTTP 500: \x1b[31mbody\a";
  Store(r);
  ASSERT_EQ(Run({"status"}), 1) << err;
  EXPECT_NE(out.find("agent 1.44.0-5257 (pid 321)"), std::string::npos) << out;
  EXPECT_NE(out.find("(1m35s ago), health check every 10m0s"), std::string::npos) << out;
  EXPECT_NE(out.find("last report: "), std::string::npos) << out;
  EXPECT_NE(out.find("sent, HTTP 204"), std::string::npos) << out;
  // Nothing of the record reaches the terminal as a control character.
  for (char c : out) {
    // The newline is allowed because it ends the rows. The cast is needed where char is signed:
    // the bytes of UTF-8 text would be negative there and count as below 0x20.
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << static_cast<int>(c);
  }
  // The loop above cannot find this one: both bytes of the encoded C1 control are above 0x7f.
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(out.find("1\\x1b[2J\\x1b]0;owned\\x07\\u009b31m"), std::string::npos) << out;
  EXPECT_NE(out.find("error: HTTP 500: \\x1b[31mbody\\x07"), std::string::npos) << out;
  // One row per plugin: a message's line break does not split a row; the plugin that is not
  // where it should be is marked and named.
  std::istringstream lines(out);
  std::string line;
  int alpha_rows = 0;
  bool delta_marked = false, beta_off = false;
  while (std::getline(lines, line)) {
    // Needs both halves of the message on alpha's line, joined by a visible backslash and n. With
    // a real line break the row would be split and the count would stay 0.
    if (line.find("alpha") != std::string::npos && line.find("line one\\nline two") != std::string::npos) alpha_rows++;
    if (line.starts_with("!") && line.find("delta") != std::string::npos) delta_marked = true;
    if (line.find("beta") != std::string::npos && line.find("off locally") != std::string::npos &&
        line.find("disabled by config") != std::string::npos) {
      beta_off = true;
    }
  }
  EXPECT_EQ(alpha_rows, 1) << out;
  EXPECT_TRUE(delta_marked) << out;
  EXPECT_TRUE(beta_off) << out;
  EXPECT_NE(out.find("1 plugin(s) not in their desired state: delta"), std::string::npos) << out;

  ASSERT_EQ(Run({"status", "--json"}), 1);
  auto back = agent::ParseStatusRecord(out);
  ASSERT_TRUE(back) << out;
  // JSON carries the texts unchanged: once parsed, delta's version holds its raw escape bytes
  // again and alpha's message its real line break. Only the table replaces them.
  EXPECT_EQ(back->plugins, r.plugins);
}

TEST_F(KelvanectlTest, StatusOfAStoppedAgentAndOfAReportNeverSent) {
  auto r = Record(std::chrono::minutes(2));
  // There is no HTTP status, and the final `true` is `notSent`, which makes the line read "not
  // sent, error: ..." without a code. The exit code stays 0, so a failed report alone is not a
  // finding.
  r.lastReport = agent::ReportOutcome{r.time, false, std::nullopt, "failed to create plugin client: no identity", true};
  Store(r);
  ASSERT_EQ(Run({"status"}), 0) << err;
  EXPECT_NE(out.find(" not sent, error: failed to create plugin client: no identity\n"), std::string::npos) << out;

  const int self = static_cast<int>(::getpid());  // a pid that surely runs, without a start time
  // Three kinds of leftover: example has a pid, patchkeeper has none and is printed by name alone,
  // and stuck carries `false`, which moves it from the reattachable list to the one of plugins not
  // stopped in time.
  r.stopped = agent::AgentStopped{clock.Now() - std::chrono::seconds(30),
                                  {{"example", self}, {"patchkeeper", {}}, {"stuck", self, false}}};
  Store(r);
  ASSERT_EQ(Run({"status"}), kExitStopped) << err;
  EXPECT_NE(out.find("agent 1.44.0-5257 (pid 321) stopped at "), std::string::npos) << out;
  EXPECT_NE(out.find("(30s ago)"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("left running (reattachable): example (pid {}), patchkeeper\n", self)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("left running (not stopped in time): stuck (pid {})\n", self)), std::string::npos)
      << out;
  // For a stopped agent no verdict on desired states is printed, neither that all are met nor that
  // some are not.
  EXPECT_EQ(out.find("desired state"), std::string::npos) << out;
  EXPECT_NE(err.find("stopped"), std::string::npos) << err;

  ASSERT_EQ(Run({"status", "--json"}), kExitStopped);
  auto back = agent::ParseStatusRecord(out);
  ASSERT_TRUE(back) << out;
  ASSERT_TRUE(back->stopped.has_value());
  EXPECT_EQ(back->stopped->leftRunning, r.stopped->leftRunning);
  ASSERT_TRUE(back->lastReport.has_value());
  EXPECT_TRUE(back->lastReport->notSent);
}

// Package removal: the reattachable plugin's processes end and its record goes; a plain
// plugin (the agent's stop already ended it) and other programs are not touched.
TEST_F(KelvanectlTest, EndReattachableEndsOnlyTheWhitelistedPluginsProcesses) {
  // Starts from the settings SetUp made and adds the reattach folder, so the configuration path
  // stays valid and TearDown still resets everything.
  base::Settings s = base::GetSettings();
  s.reattach_dir = dir + "/reattach";
  base::SetSettings(s);
  std::filesystem::create_directories(s.reattach_dir);
  // Each plugin runs a copy of its own, so nothing else on the machine matches.
  const std::string keeper = dir + "/bin/example-plugin";
  const std::string plain = dir + "/bin/plain-plugin";
  for (const auto& copy : {keeper, plain}) std::filesystem::copy_file("/bin/sleep", copy);
  Write("etc-agent.yml", "plugins:\n  example:\n    exec: " + keeper + "\n  plain:\n    exec: " + plain + "\n");
  // The record names pid 1 and not the keeper spawned below, so the keeper's end cannot be
  // explained by the pid in this file. The file itself has to be gone afterwards.
  Write("reattach/example", "{\"protocol\":\"grpc\",\"pid\":1}");
  // If exec fails, the child must leave through _exit: a return or a plain exit would run the rest
  // of the test program, or its exit handlers, a second time in the copy.
  auto spawn = [](const std::string& exe) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t keeper_pid = spawn(keeper);
  const pid_t plain_pid = spawn(plain);
  ASSERT_GT(keeper_pid, 0);
  ASSERT_GT(plain_pid, 0);
  // The children must have become their programs before they can be found by them.
  for (pid_t pid : {keeper_pid, plain_pid}) {
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    bool became = false;
    // Until exec has happened, the link still names the test binary. The loop allows 30000 tries
    // of 2 ms, about a minute. With the error_code overload an unreadable link gives an empty path
    // and another try, not an exception.
    for (int i = 0; i < 30000 && !became; ++i) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(exe_link, ec).string();
      became = target == keeper || target == plain;
      if (!became) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // EXPECT and not ASSERT: an early return here would leave both sleeping children running.
    EXPECT_TRUE(became) << "pid " << pid << " did not become its program";
  }
  // The agent launched both (it records every launch); only the reattachable one is ended.
  agent::RecordLaunch("example", agent::RecordProcess(keeper_pid).value());
  agent::RecordLaunch("plain", agent::RecordProcess(plain_pid).value());

  EXPECT_EQ(Run({"end-reattachable"}), 0) << out << err;
  EXPECT_NE(out.find("ending plugin example\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("plain"), std::string::npos) << out;
  int status = 0;
  // A bounded wait: a keeper that was not ended fails the test instead of holding it.
  pid_t waited = 0;
  // waitpid with WNOHANG returns 0 while the child runs, so the loop polls for about a minute
  // (6000 times 10 ms). An error returns -1, which also ends the loop and then fails the
  // comparison with keeper_pid.
  for (int i = 0; i < 6000 && waited == 0; ++i) {
    waited = ::waitpid(keeper_pid, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited == 0) {
    ::kill(keeper_pid, SIGKILL);
    ::kill(plain_pid, SIGKILL);
    ::waitpid(keeper_pid, nullptr, 0);
    ::waitpid(plain_pid, nullptr, 0);
    FAIL() << "the reattachable plugin was not ended: " << out << err;
  }
  ASSERT_EQ(waited, keeper_pid);
  // `sleep` does not handle SIGTERM, so dying of exactly this signal shows that the plugin was
  // asked to end and not killed outright.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // 0 means that the child exists and has not changed state, so the plain plugin is still running.
  EXPECT_EQ(::waitpid(plain_pid, &status, WNOHANG), 0) << "the plain plugin was ended";
  EXPECT_FALSE(std::filesystem::exists(dir + "/reattach/example"));
  ::kill(plain_pid, SIGKILL);
  ::waitpid(plain_pid, &status, 0);

  EXPECT_EQ(Run({"end-reattachable", "now"}), kExitUsage);
}

TEST_F(KelvanectlTest, CheckConfigTable) {
  const std::string exe = Write("bin/plugin", "#!/bin/sh\n", 0755);
  const std::string plain = Write("bin/not-exec", "data", 0644);
  std::filesystem::create_directories(dir + "/bin/folder");
  // Puts `body` below the plugin's name, so each line of it has to bring its own indentation of
  // four blanks or the YAML means something else.
  auto plugin = [](const std::string& name, const std::string& body) {
    return "plugins:\n  " + name + ":\n" + body;
  };
  const std::string clean_exec = "    exec: " + exe + "\n";
  const std::string loose = Write("loose/plugin", "#!/bin/sh\n", 0777);
  ::chmod((dir + "/loose").c_str(), 0777);
  const std::string loose_exec = "    exec: " + loose + "\n";
  // The script and its folder are in order; only the program after "#!" is loose. The finding has
  // to name the interpreter without " -e", so the argument must be split off from the path.
  const std::string script = Write("bin/script", "#!" + loose + " -e\n", 0755);
  struct Case {
    std::string name;
    std::string yaml;
    int want;
    std::vector<std::string> lines;  // each must appear in the output
  };
  // A plugin without `runas` counts as run as root, and so does one with `elevated` or `runas:
  // root`; the same loose file under `nobody` gives no finding. In the intervals a bare 0 is
  // accepted but a bare 5 is not. The last case therefore adds up to 3: the interval, the relative
  // path and the unknown user. The exit code is 1 for one finding or several, and a note does not
  // count.
  const std::vector<Case> cases = {
      {"clean",
       "logDir: \"\"\npluginHealthCheckInterval: 5m\nagentHardStopInterval: 0\n" +
           plugin("alpha", clean_exec + "    runas: root\n    disableByShape: [\"^VM\\\\.Standard\"]\n"),
       0,
       {"no findings"}},
      {"interval",
       "pluginHealthCheckInterval: ten minutes\npluginInfoUpdateInterval: 6h\n" + plugin("alpha", clean_exec),
       1,
       {"pluginHealthCheckInterval: \"ten minutes\" does not parse as a duration", "the agent uses the default 10m0s",
        "1 finding"}},
      {"shape", plugin("alpha", clean_exec + "    disableByShape: [\"VM.(\"]\n"), 1,
       {"plugin alpha: disableByShape pattern \"VM.(\" does not compile: "}},
      {"relative exec", plugin("alpha", "    exec: bin/plugin\n"), 1,
       {"plugin alpha: exec \"bin/plugin\" is not an absolute path"}},
      {"dash exec", plugin("alpha", "    exec: -rf\n"), 1, {"plugin alpha: exec \"-rf\" begins with \"-\""}},
      {"missing exec", plugin("alpha", "    exec: " + dir + "/bin/none\n"), 1, {"no such file or directory"}},
      {"empty exec", plugin("alpha", "    args: [a]\n"), 1, {"plugin alpha: exec is empty"}},
      {"not executable", plugin("alpha", "    exec: " + plain + "\n"), 1, {"is not executable"}},
      {"folder exec", plugin("alpha", "    exec: " + dir + "/bin/folder\n"), 1, {"is not a regular file"}},
      {"runas", plugin("alpha", clean_exec + "    runas: no-such-user-kv16\n"), 1,
       {"plugin alpha: runas user \"no-such-user-kv16\" does not exist"}},
      // A file others can replace, run as root: the agent would refuse it.
      {"loose exec", plugin("alpha", loose_exec), 1,
       {"plugin alpha: exec \"" + loose + "\" lies in folder \"" + dir +
        "/loose\", which is not root's or can be written by group or others; the agent refuses to run it as root"}},
      {"loose exec elevated", plugin("alpha", loose_exec + "    elevated: true\n"), 1, {"refuses to run it as root"}},
      {"loose exec as root through sudo", plugin("alpha", loose_exec + "    runas: root\n"), 1, {"refuses to run it as root"}},
      {"loose exec run as another user", plugin("alpha", loose_exec + "    runas: nobody\n"), 0, {"no findings"}},
      // A root script is only as safe as its interpreter.
      {"script with a loose interpreter", plugin("alpha", "    exec: " + script + "\n"), 1,
       {"plugin alpha: exec \"" + script + "\" uses interpreter \"" + loose + "\", which lies in folder \"" + dir +
        "/loose\", which is not root's or can be written by group or others; the agent refuses to run it as root"}},
      {"whitelisted is a note, not a finding", plugin("patchkeeper", clean_exec), 0,
       {"note: plugin patchkeeper: on the reattach whitelist", "no findings"}},
      {"several findings, one line each",
       "agentHardStopInterval: 5\n" + plugin("alpha", "    exec: rel\n    runas: no-such-user-kv16\n"), 1,
       {"agentHardStopInterval: \"5\"", "is not an absolute path", "does not exist", "3 findings"}},
  };
  for (const auto& c : cases) {
    const std::string path = Write("cases/agent.yml", c.yaml);
    const int rc = Run({"check-config", path});
    EXPECT_EQ(rc, c.want) << c.name << "\n" << out << err;
    EXPECT_NE(out.find("configuration: " + path), std::string::npos) << c.name << "\n" << out;
    // The lines are searched as substrings, so a case can give just the stable start of a message,
    // as the shape case does before the regex library's own wording.
    for (const auto& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << c.name << ": " << l << "\n" << out;
  }
}

TEST_F(KelvanectlTest, CheckConfigUnloadable) {
  struct Case {
    std::string name;
    std::string content;  // empty with missing = true: no file
    // Kept apart from `content`, since an empty file and no file are different inputs.
    bool missing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", "", true, "no such file"},
      {"only comments", "# nothing\n", false, ""},
      {"invalid yaml", "plugins: [\n", false, "yaml"},
      {"wrong type", "plugins:\n  alpha:\n    elevated: perhaps\n", false, "yaml"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/bad.yml";
    // All cases use one path, so without this the file of an earlier case could stand in for a
    // missing one.
    std::filesystem::remove(path);
    if (!c.missing) Write("bad.yml", c.content);
    // A file that cannot be loaded gives 2, apart from the 1 for a file that loads and has
    // findings. Wrong arguments, tested after the loop, give 2 as well.
    EXPECT_EQ(Run({"check-config", path}), 2) << c.name << "\n" << out << err;
    EXPECT_NE(err.find("the configuration does not load"), std::string::npos) << c.name << "\n" << err;
    std::string lower = err;
    // Only the output is lowered, so the expected texts in the table must be in lower case to
    // match.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(lower.find(c.error), std::string::npos) << c.name << "\n" << err;
  }
  EXPECT_EQ(Run({"check-config", "a.yml", "b.yml"}), 2);
  EXPECT_EQ(Run({"check-config", "--strict"}), 2);
}

TEST_F(KelvanectlTest, CheckConfigWithoutFileUsesTheAgentsCandidates) {
  // Nothing loads: the agent's error is the last candidate's (the working folder's).
  EXPECT_EQ(Run({"check-config"}), 2);
  EXPECT_NE(err.find("agent.yml"), std::string::npos) << err;
  // The main file of the settings is the first candidate without the flag.
  const std::string main = Write("etc-agent.yml", "plugins: {}\n");
  EXPECT_EQ(Run({"check-config"}), 0) << out << err;
  EXPECT_NE(out.find("configuration: " + main), std::string::npos) << out;
}

// A plugin the stopped agent left running is shown as gone once its pid no longer has the
// recorded start time: ended, or reused by another process.
TEST_F(KelvanectlTest, ALeftRunningPluginIsGoneOnceItsPidLosesTheRecordedStartTime) {
  // The child only pauses, so its pid and start time stay the same until the test kills it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto id = pluginhost::ReadProcessIdentity("/proc", child);
  ASSERT_TRUE(id.has_value());
  auto r = Record(std::chrono::minutes(1));
  // Stores a stop record with the given start time and returns a copy of the output, since the
  // next call overwrites `out`. The exit code is 4 each time: whether the leftover still runs
  // changes the text only.
  auto left = [&](std::optional<unsigned long long> start) {
    r.stopped = agent::AgentStopped{clock.Now(), {{.name = "patchkeeper", .pid = static_cast<int>(child), .startTime = start}}};
    Store(r);
    EXPECT_EQ(Run({"status"}), kExitStopped) << err;
    return out;
  };
  const std::string running = fmt::format("left running (reattachable): patchkeeper (pid {})\n", child);
  // Expected twice: while the child is alive but the recorded start time is off by one, and after
  // it has been killed, with the right start time. The first shows that a live pid alone is not
  // enough.
  const std::string gone = fmt::format("left running, now gone: patchkeeper (pid {})\n", child);
  EXPECT_NE(left(id->start_time).find(running), std::string::npos) << out;
  // Another process under the same pid: a start time that is not the recorded one.
  EXPECT_NE(left(id->start_time + 1).find(gone), std::string::npos) << out;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for by now. Killing alone would not do: a zombie keeps its /proc
  // entry, start time included, until it is reaped.
  const std::string after = left(id->start_time);
  EXPECT_NE(after.find(gone), std::string::npos) << after;
  EXPECT_EQ(after.find("left running (reattachable)"), std::string::npos) << after;
  // The agent's record round-trips the start time.
  auto back = agent::ParseStatusRecord(agent::FormatStatusRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stopped->leftRunning, r.stopped->leftRunning);
}

// The agent escapes the record's outside texts once; kelvanectl shows them as they are (no
// second backslash) and still escapes what a record written by something else may hold, the
// line separators and bidirectional controls included.
TEST_F(KelvanectlTest, TextsAreEscapedOnceAndSeparatorsAndBidiControlsAreControls) {
  auto r = Record(std::chrono::minutes(1));
  r.plugins[0].message = "as written \\x1b[31m";
  // Holds, in UTF-8, U+2028, U+2029, U+202E and U+2066, which a check for bytes below 0x20 would
  // let through.
  r.plugins[2].message = "raw \xe2\x80\xa8line\xe2\x80\xa9para \xe2\x80\xaetxe.exe \xe2\x81\xa6x";
  Store(r);
  Run({"status"});
  EXPECT_NE(out.find("as written \\x1b[31m"), std::string::npos) << out;
  // Looks for two backslashes before x1b, which is what escaping the written text a second time
  // would give.
  EXPECT_EQ(out.find("\\\\x1b"), std::string::npos) << out;
  EXPECT_NE(out.find("raw \\u2028line\\u2029para \\u202etxe.exe \\u2066x"), std::string::npos) << out;
  for (const char* raw : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
    EXPECT_EQ(out.find(raw), std::string::npos) << out;
  }
}

// A desired state that is unknown because the metadata could not be had is no desired state:
// exit 1, and the reason names the metadata.
TEST_F(KelvanectlTest, AnUnknownDesiredStateWithAReasonIsAFinding) {
  auto r = Record(std::chrono::minutes(1));
  r.plugins[0].desiredState = "Unknown";
  r.plugins[0].foundState = r.plugins[0].state = "notStarted";
  r.plugins[0].status = "yet to start";
  Store(r);
  // Without a reason, Unknown is not a deviation, even though alpha is not running.
  EXPECT_EQ(Run({"status"}), kExitOK) << out;  // not listed in the metadata: nothing to do
  // The reason is the only change to the record, so it alone turns the exit code from 0 to 1.
  r.plugins[0].desiredStateReason = "metadata file /etc/md.json: invalid JSON document at byte 572";
  Store(r);
  EXPECT_EQ(Run({"status"}), kExitFindings) << out;
  EXPECT_NE(out.find("1 plugin(s) not in their desired state: alpha"), std::string::npos) << out;
  EXPECT_NE(out.find("alpha: desired state Unknown because metadata file /etc/md.json: invalid JSON document at byte 572"),
            std::string::npos)
      << out;
  // The reason goes to the error stream too, so it is still seen when the table is redirected.
  EXPECT_NE(err.find("kelvanectl: plugin alpha: desired state unknown: metadata file /etc/md.json"), std::string::npos)
      << err;
  EXPECT_EQ(out.find("all plugins are in their desired state"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvanectl
