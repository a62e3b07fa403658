/*
 * Tests installing, controlling and running a service under systemd, Upstart and System V, along
 * with the detection of the init system, the loggers, the error queue and the command runner. The
 * fixture builds a small machine in a temporary folder: init_root and proc_root stand for the real
 * roots, and the command runner, signals, console and parent process id are fakes set on Host.
 * Install tests compare the written definition and the exact list of commands. The tests of Run
 * use one shared event list to check the order of agent and signal calls. The folder of each init
 * system has to exist before an install.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "servicehost/fakes.h"
#include "servicehost/service.h"

namespace servicehost {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeRunner;
using testing::FakeSignals;

// A file that can't be opened gives an empty string, so a missing definition shows up as a
// difference in content and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders as well, so tests can name a file deep under the temporary folder
// directly.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    // The view is valid only during the call, so the line is copied.
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

// The agent record of the entry, as the service host receives it.
Config AgentConfig() {
  // The blank in the path of the executable is there to be escaped: the systemd unit must show it
  // as \x20, and the shell scripts must put the path in single quotes.
  return Config{
      .Name = "Kelvane",
      .DisplayName = "Kelvane",
      .Description = "Veltra agent for management and monitoring.",
      .Dependencies = {"Requires=network.target", "After=network-online.target syslog.target"},
      .Option = {},
      .Executable = "/opt/veltra agent/bin/kelvane",
  };
}

// For tests that install or query a service; they need an agent to build the service but never run
// it.
class NullAgent : public Interface {
 public:
  base::Status Start(Service&) override { return {}; }
  base::Status Stop(Service&) override { return {}; }
};

// A temporary machine: init_root and proc_root under a short temporary folder.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name back into its argument, so this has to be a writable array
    // and not a pointer to a literal. The path is kept short because a Unix socket address has
    // room for only about a hundred bytes, and syslog_socket lies in this folder.
    char tmpl[] = "/tmp/sh.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    root = dir + "/root";
    fs::create_directories(root);
    host.init_root = root;
    // The folder is not created here, so until a test writes to it the fake /proc looks
    // unreadable.
    host.proc_root = dir + "/proc";
    host.syslog_socket = dir + "/log";
    host.runner = runner;
    host.signals = signals;
    host.clock = &base::RealClock();
    // Reads ppid at each call, so a test can change the parent process even after the service was
    // made.
    host.parent_pid = [this] { return ppid; };
    host.console = console;
  }
  void TearDown() override { fs::remove_all(dir); }

  // EXPECT_TRUE is used because ASSERT_TRUE works only in functions that return void. The service
  // refers to the fixture's agent, so it must not outlive the test.
  std::shared_ptr<Service> Make(const System& system, Config config = AgentConfig()) {
    auto s = New(agent, std::move(config), host, &system);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  std::string dir, root;
  int ppid = 4242;
  // Declared before signals, since FakeSignals is constructed with a reference to this list and
  // appends to it later.
  std::vector<std::string> events;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeSignals> signals = std::make_shared<FakeSignals>(events);
  std::shared_ptr<CaptureSink> console = std::make_shared<CaptureSink>();
  NullAgent agent;
  Host host;
};

TEST_F(ServiceHostTest, SystemdInstallWritesTheUnitThenEnablesAndReloads) {
  fs::create_directories(root + "/etc/systemd/system");
  auto svc = Make(Systemd());
  ASSERT_TRUE(Control(*svc, "install").has_value());

  const std::string unit = root + "/etc/systemd/system/Kelvane.service";
  // The whole text is compared, including blank lines and the blank after each dependency. The
  // path to the environment file starts with init_root, and the minus sign in front of it tells
  // systemd to go on when that file is missing.
  EXPECT_EQ(ReadFile(unit),
            "[Unit]\n"
            "Description=Veltra agent for management and monitoring.\n"
            "ConditionFileIsExecutable=/opt/veltra\\x20agent/bin/kelvane\n"
            "\n"
            "Requires=network.target \n"
            "After=network-online.target syslog.target \n"
            "\n"
            "[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=/opt/veltra\\x20agent/bin/kelvane\n"
            "\n\n\n\n\n\n\n"
            "Restart=always\n"
            "\n"
            "RestartSec=120\n"
            "EnvironmentFile=-" + root + "/etc/sysconfig/Kelvane\n"
            "KillMode=process\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat st;
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 for a moment and put back straight
  // away.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // The order counts too: the unit is enabled first and the daemon reloaded after that.
  EXPECT_THAT(runner->calls, ElementsAre("systemctl enable Kelvane.service", "systemctl daemon-reload"));
}

TEST_F(ServiceHostTest, FailingSystemctlKeepsTheUnitAndRefusesASecondInstall) {
  fs::create_directories(root + "/etc/systemd/system");
  runner->failing.insert("systemctl enable Kelvane.service");
  auto svc = Make(Systemd());

  auto first = Control(*svc, "install");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Failed to install Kelvane: exit status 1");
  const std::string unit = root + "/etc/systemd/system/Kelvane.service";
  // The unit is written before systemctl runs, and a failing command does not take it away again.
  EXPECT_TRUE(fs::exists(unit));
  // The failed enable ends the install, so daemon-reload is not run.
  EXPECT_THAT(runner->calls, ElementsAre("systemctl enable Kelvane.service"));

  auto second = Control(*svc, "install");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Failed to install Kelvane: Init already exists: " + unit);
  // The second install stops at the existing unit, so the count is still the one command from the
  // first.
  EXPECT_EQ(runner->calls.size(), 1u);
}

TEST_F(ServiceHostTest, UpstartJobDependsOnTheInstalledVersion) {
  struct Case {
    const char* version_output;  // nullptr: initctl fails
    const char* kill_line;
  };
  // The "kill signal" line is written from version 0.6.6 on and left out for 0.6.5. Versions are
  // compared number by number: 0.3.11 is older than 0.6.5, because 3 against 6 decides before 11
  // is looked at. When the version can't be read or initctl fails, the line is written.
  const Case cases[] = {
      {"initctl (upstart 1.12.1)\n", "kill signal INT\n"},
      {"initctl (upstart 0.6.6)\n", "kill signal INT\n"},
      {"initctl (upstart 0.6.5)\n", "\n"},
      {"initctl (upstart 0.3.11)\n", "\n"},
      {"initctl version unknown\n", "kill signal INT\n"},
      {nullptr, "kill signal INT\n"},
  };
  // The fake runner matches whole command lines, so this must be exactly the program path and
  // arguments that the code under test runs, with init_root in front.
  const std::string initctl = root + "/sbin/initctl --version";
  const std::string job = root + "/etc/init/Kelvane.conf";
  fs::create_directories(root + "/etc/init");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_output ? c.version_output : "failing initctl");
    // An install refuses to replace an existing job, so the one from the previous case has to go
    // first.
    fs::remove(job);
    runner->calls.clear();
    runner->failing.clear();
    runner->output.clear();
    if (c.version_output) {
      runner->output[initctl] = c.version_output;
    } else {
      runner->failing.insert(initctl);
    }
    auto svc = Make(Upstart());
    ASSERT_TRUE(Control(*svc, "install").has_value());
    EXPECT_EQ(ReadFile(job),
              "# Veltra agent for management and monitoring.\n"
              "\n"
              "description    \"Kelvane\"\n"
              "\n" +
                  std::string(c.kill_line) +
                  "\n"
                  "\n"
                  "start on filesystem or runlevel [2345]\n"
                  "stop on runlevel [!2345]\n"
                  "\n"
                  "\n"
                  "\n"
                  "respawn\n"
                  "respawn limit 10 5\n"
                  "umask 022\n"
                  "\n"
                  "console none\n"
                  "\n"
                  "pre-start script\n"
                  "    test -x '/opt/veltra agent/bin/kelvane' || { stop; exit 0; }\n"
                  "end script\n"
                  "\n"
                  "# Start\n"
                  "script\n"
                  "\t\n"
                  "\n"
                  "\tif [ -f \"" + root + "/etc/sysconfig/Kelvane\" ]; then set -a; . \"" + root +
                  "/etc/sysconfig/Kelvane\"; set +a; fi\n"
                  "\n"
                  "\texec '/opt/veltra agent/bin/kelvane'\n"
                  "end script\n");
    // Upstart picks up the job file by itself, so the version query is the only command of the
    // install.
    EXPECT_THAT(runner->calls, ElementsAre(initctl));
  }
}

TEST_F(ServiceHostTest, SysVInstallWritesAnExecutableScriptAndTheRunLevelLinks) {
  fs::create_directories(root + "/etc/init.d");
  // rc1.d is missing: its link is skipped without failing the install.
  for (const char* level : {"0", "2", "3", "4", "5", "6"}) fs::create_directories(root + "/etc/rc" + level + ".d");
  auto svc = Make(SystemV());
  ASSERT_TRUE(Control(*svc, "install").has_value());

  const std::string script = root + "/etc/init.d/Kelvane";
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The init script is run directly, so unlike the other two definitions it needs the execute
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_THAT(ReadFile(script), HasSubstr("cmd='/opt/veltra agent/bin/kelvane'\n"));
  // Levels 2 to 5 get a start link (S50), levels 0 and 6 a stop link (K02). Each link holds the
  // full path of the script, with init_root included.
  for (const char* link : {"rc2.d/S50Kelvane", "rc3.d/S50Kelvane", "rc4.d/S50Kelvane", "rc5.d/S50Kelvane",
                           "rc0.d/K02Kelvane", "rc6.d/K02Kelvane"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(fs::read_symlink(root + "/etc/" + link).string(), script);
  }
  // The install only adds links to folders that are there; it does not create a missing one.
  EXPECT_FALSE(fs::exists(root + "/etc/rc1.d"));
  // Files and links are the whole of a System V install; no command is needed.
  EXPECT_TRUE(runner->calls.empty());

  auto again = Control(*svc, "install");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Failed to install Kelvane: Init already exists: " + script);
}

// Each definition is created with its final mode whatever the umask (never wider first), and
// never through a link planted where it or its temporary copy goes.
TEST_F(ServiceHostTest, DefinitionsAreCreatedWithTheirFinalModes) {
  struct Case {
    const System* system;
    std::string definition;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {&Systemd(), "/etc/systemd/system/Kelvane.service", 0644},
      {&Upstart(), "/etc/init/Kelvane.conf", 0644},
      {&SystemV(), "/etc/init.d/Kelvane", 0755},
  };
  const std::string victim = dir + "/victim";
  for (const Case& c : cases) {
    // The two masks catch opposite mistakes. With 0 nothing is taken away, so a file created too
    // wide stays too wide. With 077 a mode passed only at creation would lose its group and other
    // bits, for example 0644 would end up as 0600.
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
      for (bool update : {false, true}) {
        SCOPED_TRACE(c.system->String() + " umask " + std::to_string(mask) + (update ? " update" : ""));
        const std::string path = root + c.definition;
        // Clears the definition, run-level links and any planted link of the previous round, so
        // each combination starts from an empty folder.
        fs::remove_all(root + "/etc");
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(victim, "victim");
        // The two values take different paths: false creates a new definition, true replaces the
        // older one planted below.
        host.update_existing = update;
        if (update) {
          // An older definition to replace, and a link where the temporary copy is written.
          WriteFile(path, "older");
          // For systemd this is ".Kelvane.service.", the process id and ".tmp", next to the unit.
          // It must equal the name the installer uses for its copy; otherwise the link is never
          // touched and the case proves nothing.
          fs::create_symlink(victim, fs::path(path).parent_path() /
                                         ("." + fs::path(path).filename().string() + "." +
                                          std::to_string(::getpid()) + ".tmp"));
        }
        // The umask belongs to the whole process, so it is changed only around the install and put
        // back before anything is checked.
        const mode_t old_mask = ::umask(mask);
        auto st = Control(*Make(*c.system), "install");
        ::umask(old_mask);
        ASSERT_TRUE(st.has_value()) << st.error().message();
        struct stat info;
        // lstat does not follow links, so a link in place of the definition would be seen as one
        // and fail the regular-file check.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // 07777 also takes in the set-user, set-group and sticky bits, so none of these may be set
        // either.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_THAT(ReadFile(path), HasSubstr("Veltra agent for management and monitoring."));
        // An install that had written through the planted link would have changed this file.
        EXPECT_EQ(ReadFile(victim), "victim");
      }
    }
  }
}

// Package upgrades install with update_existing: a definition already there counts as
// installed and is rewritten only when its content changed; systemd reloads a rewritten unit
// without enabling it again (a disabled service stays disabled) and a masked unit is left
// alone.
TEST_F(ServiceHostTest, UpdateModeKeepsRewritesOrCreatesTheDefinition) {
  host.update_existing = true;
  struct Case {
    const System* system;
    std::string definition;
    std::vector<std::string> created, rewritten;  // commands run in each situation
  };
  // Only systemd has commands to run here. Creating a unit enables it and reloads, while rewriting
  // one only reloads.
  const std::vector<Case> cases = {
      {&Systemd(), "/etc/systemd/system/Kelvane.service",
       {"systemctl enable Kelvane.service", "systemctl daemon-reload"}, {"systemctl daemon-reload"}},
      {&Upstart(), "/etc/init/Kelvane.conf", {}, {}},
      {&SystemV(), "/etc/init.d/Kelvane", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system->String());
    fs::remove_all(root + "/etc");
    // One run-level folder is enough to check further down that the System V link is in place
    // after a rewrite.
    fs::create_directories(root + "/etc/rc2.d");
    const std::string path = root + c.definition;
    fs::create_directories(fs::path(path).parent_path());
    auto svc = Make(*c.system);
    // Returns the commands since the last call and clears the record, so each check below sees
    // only the install just before it.
    auto commands = [&] {
      // Upstart asks for its version at every install; that is not a change to the service.
      std::vector<std::string> out;
      for (const auto& call : runner->calls) {
        if (call.find("--version") == std::string::npos) out.push_back(call);
      }
      runner->calls.clear();
      return out;
    };

    ASSERT_TRUE(Control(*svc, "install").has_value());
    EXPECT_EQ(commands(), c.created) << "created";
    // The text of a fresh install serves as the reference for the unchanged and rewritten steps.
    const std::string current = ReadFile(path);

    // Same content again: the install succeeds without a command, where without update_existing it
    // would fail with "Init already exists".
    ASSERT_TRUE(Control(*svc, "install").has_value());
    EXPECT_EQ(commands(), std::vector<std::string>{}) << "unchanged";
    EXPECT_EQ(ReadFile(path), current);

    WriteFile(path, "an older definition\n");
    ASSERT_TRUE(Control(*svc, "install").has_value());
    EXPECT_EQ(commands(), c.rewritten) << "rewritten";
    EXPECT_EQ(ReadFile(path), current);
    // Comparing addresses works because SystemV() returns a reference to the same object each
    // time.
    if (c.system == &SystemV()) {
      EXPECT_EQ(fs::read_symlink(root + "/etc/rc2.d/S50Kelvane").string(), path);
    }

    // A link to /dev/null is how systemd marks a masked unit. The install has to report success
    // and leave the link as it is, and the same holds for the Upstart and System V definitions.
    fs::remove(path);
    fs::create_symlink("/dev/null", path);
    ASSERT_TRUE(Control(*svc, "install").has_value());
    EXPECT_EQ(commands(), std::vector<std::string>{}) << "masked";
    EXPECT_EQ(fs::read_symlink(path).string(), "/dev/null");
  }
}

TEST_F(ServiceHostTest, VerbsRunTheInitSystemsCommands) {
  struct Case {
    const System* system;
    std::string verb;
    std::vector<std::string> calls;
  };
  // Systemd takes the unit name with its ".service" ending, the other two the bare name. System V
  // has no restart of its own here: it is a stop followed by a start.
  const std::vector<Case> cases = {
      {&Systemd(), "start", {"systemctl start Kelvane.service"}},
      {&Systemd(), "stop", {"systemctl stop Kelvane.service"}},
      {&Systemd(), "restart", {"systemctl restart Kelvane.service"}},
      {&Upstart(), "start", {"initctl start Kelvane"}},
      {&Upstart(), "stop", {"initctl stop Kelvane"}},
      {&Upstart(), "restart", {"initctl restart Kelvane"}},
      {&SystemV(), "start", {"service Kelvane start"}},
      {&SystemV(), "stop", {"service Kelvane stop"}},
      {&SystemV(), "restart", {"service Kelvane stop", "service Kelvane start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system->String() + " " + c.verb);
    runner->calls.clear();
    auto svc = Make(*c.system);
    EXPECT_TRUE(Control(*svc, c.verb).has_value());
    // The calls are compared as an ordered list, so a System V start before the stop would fail.
    EXPECT_EQ(runner->calls, c.calls);
  }
}

TEST_F(ServiceHostTest, FailuresAreWrappedWithTheVerbAndTheServiceName) {
  struct Case {
    const System* system;
    std::string display_name;
    std::string verb;
    std::string failing;  // command that fails, if any
    std::string message;
    std::vector<std::string> calls;
  };
  // An empty display name falls back to Name in the message. Verbs are matched with their case, so
  // "Start" is unknown, and the message repeats the verb as it was given. A sequence ends at its
  // first failure: after a failed stop there is no start, and after a failed disable there is no
  // daemon-reload.
  const std::vector<Case> cases = {
      {&Systemd(), "Kelvane", "bogus", "", "Failed to bogus Kelvane: Unknown action bogus", {}},
      {&SystemV(), "", "Start", "", "Failed to Start Kelvane: Unknown action Start", {}},
      {&Systemd(), "Kelvane Agent", "stop", "systemctl stop Kelvane.service",
       "Failed to stop Kelvane Agent: exit status 1", {"systemctl stop Kelvane.service"}},
      {&SystemV(), "Kelvane", "restart", "service Kelvane stop", "Failed to restart Kelvane: exit status 1",
       {"service Kelvane stop"}},
      {&Systemd(), "Kelvane", "uninstall", "systemctl disable Kelvane.service",
       "Failed to uninstall Kelvane: exit status 1", {"systemctl disable Kelvane.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    runner->calls.clear();
    // For the cases without a failing command this puts in an empty string, which matches no
    // command line, so nothing fails.
    runner->failing = {c.failing};
    Config config = AgentConfig();
    config.DisplayName = c.display_name;
    auto svc = Make(*c.system, config);
    auto st = Control(*svc, c.verb);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(runner->calls, c.calls);
  }
}

TEST_F(ServiceHostTest, UninstallRemovesTheDefinition) {
  struct Case {
    const System* system;
    std::string definition;
    std::vector<std::string> calls;
  };
  // Systemd disables the unit and reloads afterwards; for Upstart and System V, removing the file
  // is enough.
  const std::vector<Case> cases = {
      {&Systemd(), "/etc/systemd/system/Kelvane.service",
       {"systemctl disable Kelvane.service", "systemctl daemon-reload"}},
      {&Upstart(), "/etc/init/Kelvane.conf", {}},
      {&SystemV(), "/etc/init.d/Kelvane", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system->String());
    runner->calls.clear();
    // The content plays no part in an uninstall, so a single letter will do as the definition.
    WriteFile(root + c.definition, "x");
    auto svc = Make(*c.system);
    ASSERT_TRUE(Control(*svc, "uninstall").has_value());
    EXPECT_FALSE(fs::exists(root + c.definition));
    EXPECT_EQ(runner->calls, c.calls);

    // With the file gone, a second uninstall fails and names the full path it could not remove.
    // Only a part of the message is compared, as the verb and the service name are put in front.
    auto again = Control(*svc, "uninstall");
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().message(), HasSubstr("remove " + root + c.definition + ": no such file or directory"));
  }
}

TEST_F(ServiceHostTest, ProgramPathIsWhereTheRunningExecutableLinks) {
  struct Case {
    std::string target;
    std::string expected;
  };
  // The kernel appends " (deleted)" once the running executable was replaced on disk.
  const Case cases[] = {
      {"/usr/bin/kelvane", "/usr/bin/kelvane"},
      {"/opt/veltra agent/kelvane (deleted)", "/opt/veltra agent/kelvane"},
  };
  Config config = AgentConfig();
  // With no executable configured, ProgramPath falls back to the link at self_exe.
  config.Executable.clear();
  host.self_exe = dir + "/exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(host.self_exe);
    // The targets need not exist: the text of the link is what counts, with the suffix "
    // (deleted)" cut off.
    fs::create_symlink(c.target, host.self_exe);
    auto path = Make(Systemd(), config)->ProgramPath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.expected);
  }
}

TEST_F(ServiceHostTest, NewNeedsAName) {
  Config config = AgentConfig();
  config.Name.clear();
  auto svc = New(agent, config, host, &Systemd());
  // The name goes into file names and commands, so a service without one is refused when it is
  // made and not at the first install.
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().message(), "Config.Name field is required.");
}

TEST_F(ServiceHostTest, DetectionFollowsTheMarkersInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::map<std::string, std::string> files;  // under the temp folder
    std::string initctl_output;                // empty: initctl fails
    std::string platform;
  };
  // The rows follow the order of the checks. In the first, both a systemd folder and the Upstart
  // bridge are present, and systemd wins. The name of process 1 is trimmed, so " systemd\r\n"
  // matches, but it must match as a whole, which "systemd-like" does not. An initctl counts as
  // Upstart only when its output says so. System V is what remains when nothing else fits.
  const std::vector<Case> cases = {
      {"systemd folder", {"root/run/systemd/system", "root/sbin"}, {{"root/sbin/upstart-udev-bridge", ""}}, "",
       "linux-systemd"},
      {"pid 1 named systemd", {}, {{"proc/1/comm", " systemd\r\n"}}, "", "linux-systemd"},
      {"pid 1 named otherwise", {}, {{"proc/1/comm", "systemd-like\n"}}, "", "unix-systemv"},
      {"upstart bridge", {}, {{"root/sbin/upstart-udev-bridge", ""}}, "", "linux-upstart"},
      {"upstart initctl", {}, {{"root/sbin/initctl", ""}}, "initctl (upstart 1.12.1)\n", "linux-upstart"},
      {"other initctl", {}, {{"root/sbin/initctl", ""}}, "initctl 2.0\n", "unix-systemv"},
      {"failing initctl", {}, {{"root/sbin/initctl", ""}}, "", "unix-systemv"},
      {"nothing", {}, {}, "", "unix-systemv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Markers are found simply by being there, so those of the previous case have to be removed
    // from both roots.
    fs::remove_all(root);
    fs::remove_all(host.proc_root);
    runner->output.clear();
    runner->failing.clear();
    for (const auto& d : c.dirs) fs::create_directories(dir + "/" + d);
    for (const auto& [f, content] : c.files) WriteFile(dir + "/" + f, content);
    // The fake runner succeeds with empty output for a command it was not told about, so a failing
    // initctl has to be programmed explicitly.
    if (c.initctl_output.empty()) {
      runner->failing.insert(root + "/sbin/initctl --version");
    } else {
      runner->output[root + "/sbin/initctl --version"] = c.initctl_output;
    }
    const System* s = DetectSystem(host);
    // System V is the fallback, so detection yields a system even on a machine with no marker at
    // all.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->String(), c.platform);
  }
}

TEST_F(ServiceHostTest, InteractiveTest) {
  // Control group lines with no sign of a container, so that the parent process decides the
  // result.
  const std::string plain = "9:name=systemd:/\n0::/\n";
  struct Case {
    std::string name;
    std::optional<std::string> cgroup;  // nothing: unreadable
    int ppid;
    std::string parent_stat;
    bool interactive;
  };
  // An unreadable control group file means not interactive. A docker or lxc entry means
  // interactive even with process 1 as the parent, but only within the first six lines. Otherwise
  // the parent decides: process 1 or one named systemd means a service. The parent's name stands
  // between the parentheses, so "tmux: server" with its blank is read whole. A parent that can't
  // be looked up counts as interactive.
  const std::vector<Case> cases = {
      {"no cgroup file", std::nullopt, 4242, "4242 (bash) S 1", false},
      {"docker", "3:cpu:/docker/abc\n", 1, "", true},
      {"lxc on line six", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/lxc/x\n", 1, "", true},
      {"lxc on line seven", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/\n7:g:/lxc/x\n", 1, "", false},
      {"started by pid 1", plain, 1, "", false},
      {"parent systemd", plain, 4242, "4242 (systemd) S 1 4242", false},
      {"login shell", plain, 4242, "4242 (bash) S 1 4242", true},
      {"parent name with blank", plain, 4242, "4242 (tmux: server) S 1", true},
      {"parent gone", plain, 4243, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host.proc_root);
    fs::create_directories(host.proc_root + "/1");
    if (c.cgroup) WriteFile(host.proc_root + "/1/cgroup", *c.cgroup);
    // The row for a vanished parent leaves its text empty, so no stat file is written for process
    // 4243.
    if (!c.parent_stat.empty()) WriteFile(host.proc_root + "/" + std::to_string(c.ppid) + "/stat", c.parent_stat);
    ppid = c.ppid;
    EXPECT_EQ(IsInteractive(host), c.interactive);
  }
}

// Writes to the same event list as FakeSignals, so a single list shows how the agent's calls and
// the signal calls are interleaved.
class RecordingAgent : public Interface {
 public:
  RecordingAgent(std::vector<std::string>& events, FakeSignals& signals) : events_(events), signals_(signals) {}
  base::Status Start(Service&) override {
    events_.push_back("start");
    // The signals are queued before Run gets to its wait, so the wait returns at once and the test
    // needs no second thread.
    for (int sig : signals_during_start) signals_.Deliver(sig);
    if (!start_error.empty()) return base::Fail(start_error);
    return {};
  }
  base::Status Stop(Service&) override {
    events_.push_back("stop");
    if (!stop_error.empty()) return base::Fail(stop_error);
    return {};
  }
  std::vector<int> signals_during_start;
  std::string start_error, stop_error;

 private:
  std::vector<std::string>& events_;
  FakeSignals& signals_;
};

TEST_F(ServiceHostTest, RunStartsWaitsForASignalAndStopsOnce) {
  struct Case {
    std::string name;
    std::vector<int> signals;
    std::string start_error, stop_error;
    std::vector<std::string> events;
    std::string result;  // empty: success
  };
  // The agent starts only after the signals are armed, and they are disarmed on each path, also
  // when the start fails. A failed start is followed by neither a wait nor a stop. With two
  // signals there is still one wait and one stop, and an error from the stop becomes the result of
  // Run.
  const std::vector<Case> cases = {
      {"stop signal", {SIGTERM}, "", "", {"arm", "start", "wait", "stop", "disarm"}, ""},
      {"two signals", {SIGTERM, SIGINT}, "", "", {"arm", "start", "wait", "stop", "disarm"}, ""},
      {"failing start", {}, "no config", "", {"arm", "start", "disarm"}, "no config"},
      {"failing stop", {SIGINT}, "", "stuck", {"arm", "start", "wait", "stop", "disarm"}, "stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // The agent is new for each case, but the fake signal source is shared. The second signal of
    // the two-signal case therefore stays queued, and the failing-stop case takes it first.
    RecordingAgent rec(events, *signals);
    rec.signals_during_start = c.signals;
    rec.start_error = c.start_error;
    rec.stop_error = c.stop_error;
    auto svc = New(rec, AgentConfig(), host, &Systemd());
    ASSERT_TRUE(svc.has_value());
    auto st = (*svc)->Run();
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.result);
    EXPECT_EQ(events, c.events);
  }
}

// The real signal source: the test process sends itself the signals, which the armed
// handler catches instead of ending the process.
TEST_F(ServiceHostTest, RealStopSignalsDuringStartUpStopTheAgentOnce) {
  struct CountingAgent : Interface {
    // The signals are raised while the agent is still starting. Unless they are armed before Start
    // is called, the default action of the first SIGTERM would end the test process.
    base::Status Start(Service&) override {
      ::raise(SIGTERM);
      ::raise(SIGTERM);
      ::raise(SIGINT);
      return {};
    }
    base::Status Stop(Service&) override {
      ++stops;
      return {};
    }
    int stops = 0;
  } counting;
  // Replaces the fake source for this test only, since each test has its own Host.
  host.signals = ProcessSignals();
  auto svc = New(counting, AgentConfig(), host, &Systemd());
  ASSERT_TRUE(svc.has_value());
  EXPECT_TRUE((*svc)->Run().has_value());
  // Three signals were raised, and the agent is stopped a single time.
  EXPECT_EQ(counting.stops, 1);

  // Passing a null new action only queries the current one. After Run the handler must be gone, so
  // that a later SIGTERM ends the process as usual.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(ServiceHostTest, ConsoleLoggerStampsTheTimeOfDay) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The stamps show local time, so the time zone is set to UTC above to make the fixed instant
  // come out as 10:20:30 on any machine.
  base::FakeClock clock;  // 2024-05-01T10:20:30Z
  auto log = NewConsoleLogger(console, clock);
  ASSERT_TRUE(log->Info("agent started").has_value());
  ASSERT_TRUE(log->Warning("slow").has_value());
  // This message already ends in a line break, and the expected line has just one: a break is
  // added only where it is missing.
  ASSERT_TRUE(log->Error("failed\n").has_value());
  EXPECT_THAT(console->lines,
              ElementsAre("I: 10:20:30 agent started\n", "W: 10:20:30 slow\n", "E: 10:20:30 failed\n"));
}

// A bound datagram socket stands in for the system log daemon.
class SyslogDaemon {
 public:
  explicit SyslogDaemon(const std::string& path) : path_(path) {
    // With a datagram socket each message arrives as one unit, so one Receive returns exactly one
    // log line.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most the size less one byte. The address was zeroed above, so the path stays
    // terminated even when it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A constructor can't use ASSERT, so the outcome is kept and each test checks bound() before
    // relying on the socket.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SyslogDaemon() { Close(); }
  bool bound() const { return bound_; }
  // Blocks until a message is there. The kernel keeps messages that were sent earlier, so tests
  // log first and receive afterwards on the same thread.
  std::string Receive() {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  // May be called twice, by a test and again by the destructor; the reset descriptor prevents a
  // second close. Removing the path matters as well, because closing the socket leaves its file
  // behind and a later bind to the same path would fail.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ServiceHostTest, SystemLoggerSendsSeverityAndTagToTheDaemon) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  base::FakeClock clock;
  SyslogDaemon daemon(host.syslog_socket);
  ASSERT_TRUE(daemon.bound());
  auto errors = std::make_shared<ErrorQueue>(5);
  // The daemon has to be bound before this, because the logger connects when it is made and fails
  // if the socket is missing.
  auto log = NewSystemLogger(host.syslog_socket, "Kelvane", errors, clock);
  ASSERT_TRUE(log.has_value());
  const std::string pid = std::to_string(::getpid());

  ASSERT_TRUE((*log)->Error("boom").has_value());
  ASSERT_TRUE((*log)->Warning("hmm").has_value());
  ASSERT_TRUE((*log)->Info("fine").has_value());
  // The number in angle brackets is the severity: 3 for errors, 4 for warnings, 6 for information.
  // The day is padded with a blank to two places, hence the two blanks in "May  1".
  EXPECT_EQ(daemon.Receive(), "<3>May  1 10:20:30 Kelvane[" + pid + "]: boom\n");
  EXPECT_EQ(daemon.Receive(), "<4>May  1 10:20:30 Kelvane[" + pid + "]: hmm\n");
  EXPECT_EQ(daemon.Receive(), "<6>May  1 10:20:30 Kelvane[" + pid + "]: fine\n");
  // Successful writes leave nothing in the queue, so the entry found below can come only from the
  // lost message.
  EXPECT_FALSE(errors->TryPop().has_value());

  // The daemon goes away: the write fails, is returned and is queued for the error task.
  daemon.Close();
  auto st = (*log)->Info("lost");
  ASSERT_FALSE(st.has_value());
  auto queued = errors->TryPop();
  ASSERT_TRUE(queued.has_value());
  // The caller and the error task get the same text for one failure.
  EXPECT_EQ(queued->message(), st.error().message());
  EXPECT_THAT(st.error().message(), HasSubstr(host.syslog_socket));
}

TEST_F(ServiceHostTest, SystemLoggerReconnectsToARestartedDaemon) {
  base::FakeClock clock;
  auto daemon = std::make_unique<SyslogDaemon>(host.syslog_socket);
  // The logger accepts a null error queue; a failure is then only returned to the caller.
  auto log = NewSystemLogger(host.syslog_socket, "Kelvane", nullptr, clock);
  ASSERT_TRUE(log.has_value());
  // The old daemon must be gone before the new one is made. A plain assignment would construct the
  // new one first, and its bind would fail on the path still in use.
  daemon.reset();
  daemon = std::make_unique<SyslogDaemon>(host.syslog_socket);
  ASSERT_TRUE(daemon->bound());
  // The logger's connection leads to the old socket, so it has to connect again within this call.
  // The check below shows that the message itself arrives and is not given up for the reconnect.
  ASSERT_TRUE((*log)->Info("after restart").has_value());
  EXPECT_THAT(daemon->Receive(), HasSubstr("Kelvane[" + std::to_string(::getpid()) + "]: after restart\n"));
}

TEST_F(ServiceHostTest, LoggerIsTheConsoleWhenInteractiveElseTheSystemLog) {
  SyslogDaemon daemon(host.syslog_socket);
  ASSERT_TRUE(daemon.bound());
  // No container entry, so the choice between the two loggers rests on the parent process alone.
  WriteFile(host.proc_root + "/1/cgroup", "0::/\n");
  auto svc = Make(Systemd());

  WriteFile(host.proc_root + "/4242/stat", "4242 (bash) S 1");
  auto console_log = svc->Logger(nullptr);
  ASSERT_TRUE(console_log.has_value());
  ASSERT_TRUE((*console_log)->Info("hello").has_value());
  ASSERT_EQ(console->lines.size(), 1u);
  EXPECT_THAT(console->lines[0], ::testing::StartsWith("I: "));

  // With process 1 as the parent the same service is no longer interactive. The check is made at
  // each call of Logger and not once when the service is made.
  ppid = 1;
  auto system_log = svc->Logger(nullptr);
  ASSERT_TRUE(system_log.has_value());
  ASSERT_TRUE((*system_log)->Info("hello").has_value());
  EXPECT_THAT(daemon.Receive(), HasSubstr("Kelvane["));
  // Still the one line from before: the system logger does not write to the console as well.
  EXPECT_EQ(console->lines.size(), 1u);

  daemon.Close();
  // When the system log can't be reached the error is returned; there is no silent change to the
  // console.
  auto none = svc->Logger(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "dial unixgram " + host.syslog_socket + ": connect: no such file or directory");
}

TEST(ErrorQueueTest, DropsWhatDoesNotFitInsteadOfBlocking) {
  ErrorQueue q(2);
  EXPECT_TRUE(q.Push(base::Error("a")));
  EXPECT_TRUE(q.Push(base::Error("b")));
  // The queue holds two, so the third push returns false and "c" is dropped. The entries already
  // waiting are kept, which the order a, b, d below confirms.
  EXPECT_FALSE(q.Push(base::Error("c")));
  EXPECT_EQ(q.Pop()->message(), "a");
  EXPECT_TRUE(q.Push(base::Error("d")));
  EXPECT_EQ(q.Pop()->message(), "b");
  EXPECT_EQ(q.Pop()->message(), "d");
  std::stop_source stop;
  // Pop waits on an empty queue, so the stop is requested beforehand; it then returns nothing
  // instead of blocking the test.
  stop.request_stop();
  EXPECT_FALSE(q.Pop(stop.get_token()).has_value());
}

TEST(CommandRunnerTest, ResultsAndErrorTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // When false, the output is not handed back: the second row prints "out" and still expects an
    // empty string.
    bool want_stdout;
    std::string output;
    std::string error;
    // The exit status for a program that ran and failed, and 128 plus the signal number for one
    // that was killed, here 137. A program that could not be started has 0, so the code alone does
    // not tell success from failure.
    int code;
  };
  const std::vector<Case> cases = {
      {"sh", {"-c", "echo out; echo err >&2"}, true, "out\n", "", 0},
      {"sh", {"-c", "echo out"}, false, "", "", 0},
      {"sh", {"-c", "exit 3"}, false, "", "exit status 3", 3},
      {"sh", {"-c", "kill -9 $$"}, false, "", "signal: killed", 128 + 9},
      // A program that writes much more than a pipe holds to its standard error still ends.
      {"sh", {"-c", "head -c 1000000 /dev/zero >&2; echo done"}, true, "done\n", "", 0},
      {"/bin/sh", {"-c", "read x || echo eof"}, true, "eof\n", "", 0},
      {"kelvane-no-such-program", {}, false, "",
       "\"kelvane-no-such-program\" failed: exec: \"kelvane-no-such-program\": executable file not found in $PATH", 0},
      {"/nonexistent/prog", {}, false, "",
       "\"/nonexistent/prog\" failed: fork/exec /nonexistent/prog: no such file or directory", 0},
  };
  for (const Case& c : cases) {
    // Most rows run the same shell, so the trace shows the last argument, which is the script, and
    // the program name only where there are no arguments.
    SCOPED_TRACE(c.args.empty() ? c.name : c.args.back());
    auto out = RealCommandRunner()->Run(c.name, c.args, c.want_stdout);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(*out, c.output);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.error);
      EXPECT_EQ(out.error().code(), c.code);
    }
  }
}

}  // namespace
}  // namespace servicehost
