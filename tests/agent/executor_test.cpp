#include "agent/executor.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "agent/log_capture.h"

namespace agent {
namespace {

using Argv = std::vector<std::string>;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, and it is
    // copied to dir only after the call.
    char tmpl[] = "/tmp/kvex.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A host where systemd runs: systemd-run is there and so is its runtime folder.
    std::filesystem::create_directory(dir + "/systemd");
    std::ofstream(dir + "/systemd-run").put('x');
    log.Install();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // An absent systemd-run or a systemd that is not running is expressed by a path that is not
  // created in the temporary folder.
  ExecutorEnv Env(bool systemd_run, bool systemd_running, std::string os) const {
    ExecutorEnv e;
    e.systemd_run_path = systemd_run ? dir + "/systemd-run" : dir + "/missing";
    e.systemd_runtime_dir = systemd_running ? dir + "/systemd" : dir + "/not-running";
    // The name is captured by copy, because the function is called after this parameter is gone.
    e.os_name = [os] { return os; };
    return e;
  }

  std::string dir;
  testing_support::LogCapture log;
};

TEST_F(ExecutorTest, CommandVectorsOfEveryForm) {
  struct Case {
    std::string what;
    std::string exec;
    bool elevated;
    std::string runas;
    bool systemd_run, systemd_running;
    std::string os;
    std::string program;  // what is started
    Argv argv;            // what the child sees
  };
  const Argv args = {"--flag", "v"};
  const std::string sr = "<systemd-run>";  // replaced by the stand-in path below
  // A scope needs a program named scoperun, elevation or another user, systemd-run, a running
  // systemd and an OS name other than Ubuntu in whatever letter case. Inside a scope the user
  // moves to --uid and sudo itself stays "sudo -n". Without one, the plugin row with both settings
  // expects "-u appuser", while the Ubuntu row with both expects "sudo -n" and no user at all.
  const std::vector<Case> cases = {
      {"plain", "/opt/p/plugin", false, "", true, true, "Oracle Linux Server", "/opt/p/plugin",
       {"/opt/p/plugin", "--flag", "v"}},
      {"elevated", "/opt/p/plugin", true, "", true, true, "", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-n", "/opt/p/plugin", "--flag", "v"}},
      {"runas", "/opt/p/plugin", false, "appuser", true, true, "", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-u", "appuser", "/opt/p/plugin", "--flag", "v"}},
      {"runas wins over elevated, without -n", "/opt/p/plugin", true, "appuser", true, true, "", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-u", "appuser", "/opt/p/plugin", "--flag", "v"}},
      {"plain scoperun runs directly", "/opt/s/scoperun", false, "", true, true, "", "/opt/s/scoperun",
       {"/opt/s/scoperun", "--flag", "v"}},
      {"elevated scoperun in a scope", "/opt/s/scoperun", true, "", true, true, "Oracle Linux Server", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-n", sr, "-G", "--unit", "scoperun", "--scope", "--slice=kelvane.slice", "/opt/s/scoperun",
        "--flag", "v"}},
      {"runas scoperun in a scope with --uid", "/opt/s/scoperun", true, "appuser", true, true, "", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-n", sr, "-G", "--unit", "scoperun", "--scope", "--slice=kelvane.slice", "--uid", "appuser",
        "/opt/s/scoperun", "--flag", "v"}},
      {"no scope on ubuntu in any case: elevated wins", "/opt/s/scoperun", true, "appuser", true, true, "uBuNtU",
       "/usr/bin/sudo", {"/usr/bin/sudo", "-n", "/opt/s/scoperun", "--flag", "v"}},
      {"no scope without systemd-run", "/opt/s/scoperun", false, "appuser", false, true, "", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-u", "appuser", "/opt/s/scoperun", "--flag", "v"}},
      {"no scope where systemd is not the init", "/opt/s/scoperun", true, "", true, false, "", "/usr/bin/sudo",
       {"/usr/bin/sudo", "-n", "/opt/s/scoperun", "--flag", "v"}},
      {"plain scoperun without scope", "scoperun", false, "", false, false, "", "scoperun", {"scoperun", "--flag", "v"}},
      {"exec without a folder", "plugin", false, "", true, true, "", "plugin", {"plugin", "--flag", "v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecutorEnv env = Env(c.systemd_run, c.systemd_running, c.os);
    Executor ex(c.elevated, c.runas, env);
    const pluginhost::Command& cmd = ex.command(c.exec, args);
    // The addresses are compared: command() returns the command stored in the executor, so cmd is
    // valid only as long as ex lives.
    EXPECT_EQ(&cmd, &ex.Cmd());
    Argv want = c.argv;
    for (auto& a : want) {
      if (a == sr) a = env.systemd_run_path;
    }
    EXPECT_EQ(cmd.path, c.program);
    EXPECT_EQ(cmd.Argv(), want);
    // A process group of its own lets a group signal reach the plugin and its descendants without
    // hitting the agent's group.
    EXPECT_TRUE(cmd.new_process_group);
  }
}

// sudo_path decides which file is executed, while argv[0] keeps /usr/bin/sudo. A test can
// therefore swap the program without changing what the child sees or what the log shows.
TEST_F(ExecutorTest, AStandInProgramKeepsTheProductionPathAsArgvZero) {
  ExecutorEnv env = Env(true, true, "");
  env.sudo_path = dir + "/fake-sudo";
  Executor ex(true, "", env);
  const auto& cmd = ex.command("/opt/p/plugin", {});
  EXPECT_EQ(cmd.path, dir + "/fake-sudo");
  EXPECT_EQ(cmd.Argv(), (Argv{"/usr/bin/sudo", "-n", "/opt/p/plugin"}));
}

TEST_F(ExecutorTest, ScopedCommandIsLogged) {
  ExecutorEnv env = Env(true, true, "");
  // The line is written while the command is built, so a temporary executor that starts nothing is
  // enough. It shows the program first and then the whole argv in brackets, argv[0] included.
  Executor(true, "", env).command("/opt/s/scoperun", {"a"});
  EXPECT_TRUE(log.Has("Command: /usr/bin/sudo, args: [/usr/bin/sudo -n " + env.systemd_run_path +
                      " -G --unit scoperun --scope --slice=kelvane.slice /opt/s/scoperun a]"))
      << log.Dump();
}

// SigKill and SigKillPGID share one number, since a group is addressed by negating the pid and not
// by a different signal. A value outside the enum, here 7, gets the text "Default" and SIGKILL.
TEST_F(ExecutorTest, SignalTextsAndNumbers) {
  struct Case {
    ExecSignal s;
    std::string text;
    int number;
  };
  for (const Case& c : {Case{ExecSignal::SigTerm, "SigTerm", SIGTERM}, Case{ExecSignal::SigKill, "SigKill", SIGKILL},
                        Case{ExecSignal::SigKillPGID, "SigKillPGID", SIGKILL},
                        Case{static_cast<ExecSignal>(7), "Default", SIGKILL}}) {
    EXPECT_EQ(ExecSignalText(c.s), c.text);
    EXPECT_EQ(ExecSignalNumber(c.s), c.number);
  }
}

TEST_F(ExecutorTest, SignallingRefusesInitTheAgentAndEverything) {
  for (pid_t pid : {-1, 0, 1, ::getpid()}) {
    SCOPED_TRACE(pid);
    for (bool group : {false, true}) EXPECT_FALSE(killRegular(group, pid, ExecSignal::SigKill).has_value());
    EXPECT_FALSE(killElevated(pid, ExecSignal::SigKillPGID, ExecutorEnv{"/bin/true", "", "/bin/true", "", {}}).has_value());
  }
  // The agent's own group is refused even when the agent does not lead it, in which case the
  // comparison with getpid() alone would not catch it.
  EXPECT_FALSE(killRegular(true, ::getpgrp(), ExecSignal::SigKill).has_value());
  // A refusal leaves no "killing" line, so the log names only signals that were really attempted.
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

// SigKillPGID turns 4242 into -4242, and the "--" before it keeps kill from reading the negative
// number as an option. /bin/false ignores these arguments and exits 1; seeing that status as the
// error shows that the call waits for the child. The logged argv still names the real sudo, and no
// process 4242 is touched.
TEST_F(ExecutorTest, ElevatedKillRunsSudoKillToCompletionAndReportsItsStatus) {
  ExecutorEnv env;
  env.sudo_path = "/bin/false";
  auto st = killElevated(4242, ExecSignal::SigKillPGID, env);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"killing elevated pid: -4242 with signal SigKillPGID",
                                                   "[/usr/bin/sudo -n /usr/bin/kill -9 -- -4242]"}));
  // Clearing the log lets the second comparison cover the second call's lines alone.
  log.Clear();
  env.sudo_path = "/bin/true";
  EXPECT_TRUE(killElevated(4242, ExecSignal::SigKill, env).has_value());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"killing elevated pid: 4242 with signal SigKill",
                                                   "[/usr/bin/sudo -n /usr/bin/kill -9 -- 4242]"}));
}

// command() only prepares the process, so there is no pid yet; Kill reports success and logs
// nothing.
TEST_F(ExecutorTest, KillOfACommandThatWasNeverStartedDoesNothing) {
  Executor ex(false, "", Env(true, true, ""));
  ex.command("/opt/p/plugin", {});
  EXPECT_TRUE(ex.Kill(ExecSignal::SigKillPGID).has_value());
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

// Real owners and modes in a temporary tree: which executables the agent runs as root.
class RootExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvrx.XXXXXX";  // root's, 0700, in the sticky /tmp
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // mkdtemp creates the folder with mode 0700. With 0755 it looks like an ordinary folder of
    // root's, so the entries below it decide each case.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // The uid of nobody differs between systems, so it is looked up instead of written into the
    // expected messages.
    nobody = pw->pw_uid;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string Folder(const std::string& rel, mode_t mode, uid_t owner = 0) {
    const std::string d = dir + "/" + rel;
    std::filesystem::create_directories(d);
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    EXPECT_EQ(::chown(d.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return d;
  }
  std::string File(const std::string& rel, mode_t mode, uid_t owner = 0) {
    const std::string f = dir + "/" + rel;
    std::ofstream(f) << "#!/bin/sh\n";
    EXPECT_EQ(::chmod(f.c_str(), mode), 0);
    EXPECT_EQ(::chown(f.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return f;
  }
  std::string Script(const std::string& rel, const std::string& line, mode_t mode = 0755) {
    const std::string f = File(rel, mode);
    std::ofstream(f, std::ios::trunc) << line << "\necho hi\n";
    return f;
  }
  std::string Link(const std::string& rel, const std::string& target, uid_t owner = 0) {
    const std::string l = dir + "/" + rel;
    std::filesystem::create_symlink(target, l);
    EXPECT_EQ(::lchown(l.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return l;
  }

  std::string dir;
  uid_t nobody = 0;
};

TEST_F(RootExecTest, OnlyFilesNobodyButRootCanReplace) {
  Folder("ok", 0755);
  Folder("open", 0777);
  Folder("group", 0775);
  Folder("users", 0755, nobody);
  Folder("sticky", 01777);
  Folder("open/sub", 0755);
  const std::string good = File("ok/plugin", 0755);
  const std::string q = "\"" + dir;
  struct Case {
    std::string exec;
    std::string error;  // empty: may run as root
  };
  const std::vector<Case> cases = {
      {good, ""},
      {File("ok/ro", 0500), ""},
      // The reported case: 0777 in a 0777 folder.
      {File("open/any", 0777), "lies in folder " + q + "/open\", which is not root's or can be written by group or others"},
      {File("ok/all", 0777), "is writable by group or others"},
      {File("ok/grp", 0775), "is writable by group or others"},
      {File("ok/users", 0755, nobody), "is owned by uid " + std::to_string(nobody) + ", not root"},
      {File("open/ro", 0755), "lies in folder " + q + "/open\", which is not root's or can be written by group or others"},
      {File("open/sub/deep", 0755), "lies in folder " + q + "/open\", which is not root's or can be written by group or others"},
      {File("group/p", 0755), "lies in folder " + q + "/group\", which is not root's or can be written by group or others"},
      {File("users/p", 0755), "lies in folder " + q + "/users\", which is not root's or can be written by group or others"},
      // A sticky folder keeps others from renaming root's entries, not their own.
      {File("sticky/root", 0755), ""},
      {File("sticky/theirs", 0755, nobody), "lies in folder " + q + "/sticky\", which is not root's or can be written by group or others"},
      {File("sticky/loose", 0757), "is writable by group or others"},
      // Links: the folder holding the link counts, and so does the link's target.
      {Link("ok/to-good", good), ""},
      {Link("ok/rel", "plugin"), ""},
      {Link("open/to-good", good), "lies in folder " + q + "/open\", which is not root's or can be written by group or others"},
      {Link("ok/to-open", dir + "/open/ro"), "lies in folder " + q + "/open\", which is not root's or can be written by group or others"},
      {Link("sticky/their-link", good, nobody), "lies in folder " + q + "/sticky\", which is not root's or can be written by group or others"},
      {Link("sticky/root-link", good), ""},
      // Back out of a folder others write: its ".." is still root's folder.
      {dir + "/open/../ok/plugin", ""},
      {dir + "/ok", "is not a regular file"},
      {dir + "/ok/none", "lstat " + dir + "/ok/none: no such file or directory"},
      // A script is only as safe as its interpreter, and that one's, and what "env" runs.
      {Script("ok/script", "#!" + good), ""},
      {Script("ok/script-arg", "#! " + good + " -e "), ""},
      {Script("ok/script-theirs", "#!" + File("ok/py-theirs", 0755, nobody)),
       "uses interpreter " + q + "/ok/py-theirs\", which is owned by uid " + std::to_string(nobody) + ", not root"},
      {Script("ok/script-open", "#!" + File("open/py", 0755) + " -x"),
       "uses interpreter " + q + "/open/py\", which lies in folder " + q +
           "/open\", which is not root's or can be written by group or others"},
      {Script("ok/script-nested", "#!" + Script("ok/script-mid", "#!" + File("ok/py-all", 0777))),
       "uses interpreter " + q + "/ok/script-mid\", which uses interpreter " + q +
           "/ok/py-all\", which is writable by group or others"},
      {Script("ok/script-env", "#!/usr/bin/env " + File("ok/py-env", 0777)),
       "uses interpreter " + q + "/ok/py-env\", which is writable by group or others"},
      {Script("ok/script-relative", "#!python3"), "names interpreter \"python3\", which is not an absolute path"},
  };
  for (const auto& c : cases) {
    auto ok = CheckRootExec(c.exec);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.exec << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.exec;
      EXPECT_EQ(ok.error().message(), c.error) << c.exec;
    }
  }
}

// A named user wins over the elevated flag, the flag alone gives 0, and with neither the third
// argument comes back unchanged. "#4321" is taken as a number, so no account with that uid has to
// exist, while an unknown name is an error and not a fallback to another uid.
TEST(PluginUser, RootUnlessRunAsAnotherUser) {
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(PluginUid(true, "", 1000).value(), 0u);
  EXPECT_EQ(PluginUid(false, "", 1000).value(), 1000u);
  EXPECT_EQ(PluginUid(true, "nobody", 0).value(), pw->pw_uid);
  EXPECT_EQ(PluginUid(false, "#4321", 0).value(), 4321u);
  EXPECT_EQ(PluginUid(false, "root", 1000).value(), 0u);
  auto missing = PluginUid(false, "no-such-user-here", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "user: unknown user no-such-user-here");
}

}  // namespace
}  // namespace agent
