// The agent binary end to end: flags, start lines, service run until SIGTERM, control verbs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/flags.h"

// Runs the built agent binary as a child process and checks it from outside, through its exit
// codes, its output files and its log. The fixture gives a test its own folder, builds the child's
// environment and arguments around it, and redirects the standard streams. Tests write a
// configuration first, then either run the agent to completion or start it, poll for the health
// check line, send a signal and reap it. That line serves as the sign that start-up is over, so a
// signal sent after it exercises the stop sequence.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that does not exist yet gives an empty string rather than an error, so pollers may call
// this before the agent has created its output.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Agent() { return std::string(std::getenv("KELVANE_BUILD_DIR")) + "/bin/kelvane"; }

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and the static counter keeps fixtures
    // within one process apart.
    dir = fs::temp_directory_path() / fmt::format("kv-entry-{}-{}", getpid(), counter++);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts the agent with its standard output and error in files, and the fixed paths moved
  // under the test folder.
  // `stderr_fd`, when given, becomes the agent's standard error instead of the file.
  pid_t Start(const std::vector<std::string>& args, int stderr_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // With `main_config` empty this names a file that is never created, so only the configuration
    // passed by flag can load.
    env.push_back("KELVANE_CONFIG_FILE=" + (main_config.empty() ? (dir / "missing.yml").string() : main_config));
    env.push_back("KELVANE_PACKAGED_CONFIG_FILE=" + (dir / "missing.rpmnew").string());
    env.push_back("KELVANE_INIT_ROOT=" + dir.string());
    env.push_back("KELVANE_REATTACH_DIR=" + (dir / "reattach").string());
    env.push_back("KELVANE_STATUS_FILE=" + (dir / "status.json").string());
    std::vector<std::string> argv = {Agent()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These hold pointers into the strings of `argv` and `env`, so neither vector may change
    // between here and the spawn. Both arrays need the closing null pointer.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating on open means a second run in the same test leaves only its own output, which
    // lets tests compare the whole file.
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderr_fd >= 0) {
      // The duplicate made by dup2 does not inherit close-on-exec, so a descriptor opened with
      // O_CLOEXEC still reaches the agent as its standard error.
      posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the success
    // value.
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Folds both ways of ending into one number, as a shell does: a normal exit gives its own code,
  // while death by SIGTERM (15) gives 143. A test expecting 0 therefore also rules out death by
  // signal.
  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  // Waits (up to 30 s) until the file holds `text`.
  bool WaitFor(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 3000; i++) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the agent starts.
  void WriteConfig(const std::string& yaml) { std::ofstream(dir / "agent.yml") << yaml; }

  static inline int counter = 0;
  fs::path dir;
  std::string main_config;  // KELVANE_CONFIG_FILE; a missing file when empty
};

TEST_F(EntryTest, HelpPrintsTheUsageTextAndSucceeds) {
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(ReadFile(dir / "stdout"), agent::UsageText(Agent()));
}

TEST_F(EntryTest, AMalformedCommandLineNamesTheErrorAndExitsTwo) {
  EXPECT_EQ(Run({"-nosuchflag"}), 2);
  EXPECT_EQ(ReadFile(dir / "stderr"), "flag provided but not defined: -nosuchflag\n" + agent::UsageText(Agent()));
  EXPECT_EQ(Run({"-service"}), 2);
  EXPECT_EQ(ReadFile(dir / "stderr"), "flag needs an argument: -service\n" + agent::UsageText(Agent()));
}

TEST_F(EntryTest, NoLoadableConfigurationIsFatal) {
  EXPECT_EQ(Run({"-agent-config", (dir / "nothere.yml").string()}), 2);
  const std::string err = ReadFile(dir / "stderr");
  EXPECT_NE(err.find("error in starting agent, err: "), std::string::npos) << err;
  EXPECT_NE(err.find("panic: "), std::string::npos) << err;
}

TEST_F(EntryTest, RunsUntilSigtermWithTheLogFileStartingWithTheLogSetUp) {
  WriteConfig(fmt::format("logDir: {}\n", (dir / "log").string()));
  pid_t pid = Start({"-agent-config", (dir / "agent.yml").string()});
  const fs::path log = dir / "log" / "agent.log";
  ASSERT_TRUE(WaitFor(log, "=========health check=========")) << ReadFile(log) << ReadFile(dir / "stderr");
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);

  std::vector<std::string> messages;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    // "2006/01/02 15:04:05.000000 file.cpp:12: message"
    auto colon = line.find(": ", 27);
    ASSERT_NE(colon, std::string::npos) << line;
    // In the sample line the stamp takes 26 characters and the file name starts at 27. The colon
    // after "file.cpp" is followed by a digit, so the first ": " is at 38 and the message starts
    // at 40.
    messages.push_back(line.substr(colon + 2));
  }
  // The fixed indexes and the slice of the last four messages below rely on this minimum.
  ASSERT_GE(messages.size(), 6u);
  const std::string path = log.string();
  EXPECT_EQ(messages[0], fmt::format("logFilepath: {}, expanded: {}", path, path));
  // Yields the index of the first equal message, or `messages.size()` when there is none, which is
  // why the result is compared with the size.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  const auto starting = at("service starting");
  EXPECT_LT(starting, static_cast<long>(messages.size()));
  EXPECT_EQ(messages[starting + 1], "current agent version 1.44.0-5257");
  // Between the set-up line and "service starting": the compliance check's lines.
  EXPECT_TRUE(std::any_of(messages.begin() + 1, messages.begin() + starting,
                          [](const std::string& m) { return m.find("BoringCrypto symbols") != std::string::npos; }));
  EXPECT_TRUE(messages[starting + 2].starts_with("running on platform:[")) << messages[starting + 2];
  // Comparing the last four as a block fixes their order and also shows that nothing is logged
  // after "service exiting."
  const std::vector<std::string> tail(messages.end() - 4, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"stopping the agent service", "stopping cron jobs", "stopping all plugins",
                                            "service exiting."}));
}

TEST_F(EntryTest, WithoutALogFolderTheStartLinesGoToStandardErrorWithTheShortPrefix) {
  WriteConfig("pluginHealthCheckInterval: 10m\n");
  pid_t pid = Start({"-agent-config", (dir / "agent.yml").string()});
  ASSERT_TRUE(WaitFor(dir / "stderr", "=========health check=========")) << ReadFile(dir / "stderr");
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 0);
  const std::string err = ReadFile(dir / "stderr");
  // The short prefix "2006/01/02 15:04:05 " followed directly by the message.
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  for (const char* m : {"service starting", "current agent version 1\\.44\\.0-5257", "stopping all plugins", "service exiting\\."}) {
    // The `\n` alternative finds lines after the first, and the closing newline requires the
    // message to fill the rest of its line.
    EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + stamp + m + "\n"))) << m << "\n" << err;
  }
  EXPECT_FALSE(fs::exists(dir / "log"));
}

TEST_F(EntryTest, AStandardErrorWhoseReaderHasGoneCostsLinesNotTheStopSequence) {
  WriteConfig("pluginHealthCheckInterval: 10m\n");
  int fds[2];
  // Close-on-exec keeps the read end out of the agent. If the agent inherited it, the pipe would
  // still have a reader and writes would never fail.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = Start({"-agent-config", (dir / "agent.yml").string()}, fds[1]);
  // With the test's own write end closed, an agent that dies early makes the read below return 0
  // and fail, not hang.
  close(fds[1]);
  // Read until the agent runs, then go away: every later line meets a broken pipe.
  std::string seen;
  char buf[4096];
  // The marker may be split across two reads, so the search covers everything gathered so far.
  while (seen.find("=========health check=========") == std::string::npos) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);  // not 128 + SIGPIPE
}

TEST_F(EntryTest, AFifoOrDeviceAsConfigurationIsSkippedWithoutBlockingTheStart) {
  WriteConfig("pluginHealthCheckInterval: 10m\n");
  // Gives the agent a loadable fallback, so it can still start once the file named by the flag is
  // skipped.
  main_config = (dir / "agent.yml").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here;
  // /dev/zero instead never reaches an end of file.
  ASSERT_EQ(mkfifo((dir / "fifo.yml").c_str(), 0600), 0);
  for (const std::string& flag : {(dir / "fifo.yml").string(), std::string("/dev/zero")}) {
    pid_t pid = Start({"-agent-config", flag});
    ASSERT_TRUE(WaitFor(dir / "stderr", "=========health check=========")) << flag << "\n" << ReadFile(dir / "stderr");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0) << flag;
  }
}

TEST_F(EntryTest, AnUnknownControlVerbExitsTwoAfterTheUsageLine) {
  // An empty mapping is enough for the run to get as far as the control verb.
  WriteConfig("{}\n");
  EXPECT_EQ(Run({"-agent-config", (dir / "agent.yml").string(), "-service", "bogus"}), 2);
  const std::string err = ReadFile(dir / "stderr");
  EXPECT_NE(err.find("Usage: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Unknown action bogus"), std::string::npos) << err;
}

}  // namespace
