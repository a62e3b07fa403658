// The Debian package: built from this build tree by scripts/package.sh, its file list,
// conffiles and control fields, lintian, the files unpacked into a scratch root with their
// modes, and the maintainer scripts on a machine with and without an init system.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Output {
  int status = -1;
  std::string text;  // standard output and standard error
};

// Runs a shell command line built from fixed texts and paths of our own temporary folders.
Output Sh(const std::string& command) {
  Output o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.text.append(buf.data(), n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

bool Have(const std::string& program) { return Sh("command -v " + program).status == 0; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelvane-package-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    const char* build = std::getenv("KELVANE_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    Output o = Sh(std::string(KELVANE_TEST_SOURCE_DIR) + "/scripts/package.sh --no-build --build-dir " +
                  Quote(build) + " --out " + Quote(*dir_));
    ASSERT_EQ(o.status, 0) << o.text;
    std::istringstream lines(o.text);
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    deb_ = new std::string(last);
  }
  static void TearDownTestSuite() {
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete deb_;
    dir_ = deb_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(deb_, nullptr) << "the package was not built"; }

  void NameControlAndConffiles();
  void FilesLandWhereTheyBelongWithTheirModes();
  void MaintainerScriptsUseTheAgentsVerbsAndTolerateNoInitSystem();
  // False when lintian is not installed.
  bool LintianReportsNoErrors();

  static std::string* dir_;
  static std::string* deb_;
};
std::string* PackageTest::dir_ = nullptr;
std::string* PackageTest::deb_ = nullptr;

void PackageTest::NameControlAndConffiles() {
  EXPECT_EQ(std::filesystem::path(*deb_).filename().string(),
            "kelvane_1.44.0-5257_" + Sh("dpkg --print-architecture | tr -d '\\n'").text + ".deb");
  Output fields = Sh("dpkg-deb -f " + Quote(*deb_) + " Package Version Depends");
  ASSERT_EQ(fields.status, 0) << fields.text;
  EXPECT_NE(fields.text.find("Package: kelvane\n"), std::string::npos) << fields.text;
  EXPECT_NE(fields.text.find("Version: 1.44.0-5257\n"), std::string::npos) << fields.text;
  // Dependencies come from the linked libraries: the C library and the RPC runtime at least.
  EXPECT_NE(fields.text.find("libc6"), std::string::npos) << fields.text;
  EXPECT_NE(fields.text.find("libgrpc"), std::string::npos) << fields.text;

  const std::string ctrl = *dir_ + "/control";
  ASSERT_EQ(Sh("dpkg-deb -e " + Quote(*deb_) + " " + Quote(ctrl)).status, 0);
  std::ifstream in(ctrl + "/conffiles");
  std::stringstream conffiles;
  conffiles << in.rdbuf();
  EXPECT_EQ(conffiles.str(), "/etc/kelvane/agent.yml\n/etc/sudoers.d/kelvane\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((ctrl + "/" + script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
  }
}

void PackageTest::FilesLandWhereTheyBelongWithTheirModes() {
  Output list = Sh("dpkg-deb -c " + Quote(*deb_));
  ASSERT_EQ(list.status, 0) << list.text;
  // Everything belongs to root.
  EXPECT_NE(list.text.find("./usr/bin/kelvanectl"), std::string::npos) << list.text;
  std::istringstream lines(list.text);
  std::string line;
  while (std::getline(lines, line)) EXPECT_NE(line.find(" root/root "), std::string::npos) << line;

  const std::string root = *dir_ + "/root";
  ASSERT_EQ(Sh("dpkg-deb -x " + Quote(*deb_) + " " + Quote(root)).status, 0);
  struct Want {
    std::string path;
    unsigned mode;
    bool dir;
  };
  const std::vector<Want> want = {
      {"/usr/bin/kelvane", 0755, false},
      {"/usr/bin/kelvanectl", 0755, false},
      {"/usr/libexec/kelvane/kelvane-example-plugin", 0755, false},
      {"/etc/kelvane/agent.yml", 0644, false},
      {"/etc/sudoers.d/kelvane", 0440, false},
      {"/var/lib/kelvane/reattach", 0755, true},
      {"/usr/share/doc/kelvane/copyright", 0644, false},
      {"/usr/share/doc/kelvane/changelog.Debian.gz", 0644, false},
  };
  for (const auto& w : want) {
    struct stat st {};
    ASSERT_EQ(::lstat((root + w.path).c_str(), &st), 0) << w.path;
    EXPECT_EQ(S_ISDIR(st.st_mode), w.dir) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  // The installed programs run: kelvanectl answers its help, and the shipped configuration
  // passes its own check and supervises nothing.
  Output help = Sh(Quote(root + "/usr/bin/kelvanectl") + " --help");
  EXPECT_EQ(help.status, 0) << help.text;
  EXPECT_NE(help.text.find("check-config"), std::string::npos) << help.text;
  Output check = Sh(Quote(root + "/usr/bin/kelvanectl") + " check-config " + Quote(root + "/etc/kelvane/agent.yml"));
  EXPECT_EQ(check.status, 0) << check.text;
  EXPECT_NE(check.text.find("no findings"), std::string::npos) << check.text;
  EXPECT_EQ(check.text.find("plugin "), std::string::npos) << check.text;
  // The drop-in keeps every variable a plugin needs through sudo.
  std::ifstream sudoers(root + "/etc/sudoers.d/kelvane");
  std::stringstream s;
  s << sudoers.rdbuf();
  for (const char* var : {"KELVANE_PLUGIN_COOKIE", "PLUGIN_MIN_PORT", "PLUGIN_MAX_PORT", "PLUGIN_PROTOCOL_VERSIONS"}) {
    EXPECT_NE(s.str().find(var), std::string::npos) << var;
  }
  // Only root's sudo runs (the agent's) keep them; other users' keep their usual environment.
  std::istringstream sudoers_lines(s.str());
  for (std::string line; std::getline(sudoers_lines, line);) {
    if (line.starts_with("Defaults")) EXPECT_TRUE(line.starts_with("Defaults:root ")) << line;
  }
  if (Have("visudo")) {
    Output v = Sh("visudo -c -f " + Quote(root + "/etc/sudoers.d/kelvane"));
    EXPECT_EQ(v.status, 0) << v.text;
  }
}

void PackageTest::MaintainerScriptsUseTheAgentsVerbsAndTolerateNoInitSystem() {
  const std::string ctrl = *dir_ + "/scripts";
  ASSERT_EQ(Sh("dpkg-deb -e " + Quote(*deb_) + " " + Quote(ctrl)).status, 0);
  const std::string fake = *dir_ + "/fakebin";
  std::filesystem::create_directories(fake);
  const std::string calls = *dir_ + "/calls";
  struct Case {
    std::string script, arg;
    int agent_exit;  // what the stand-in agent answers
    std::string want_calls;
  };
  const std::vector<Case> cases = {
      {"postinst", "configure", 0, "-service install\n"},
      {"postinst", "configure", 2, "-service install\n"},  // no init system: still succeeds
      {"prerm", "remove", 0, "-service stop\n-service uninstall\n"},
      {"prerm", "remove", 2, "-service stop\n-service uninstall\n"},
      {"prerm", "upgrade", 0, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(calls);
    {
      std::ofstream f(fake + "/kelvane");
      f << "#!/bin/sh\necho \"$*\" >> " << Quote(calls) << "\nexit " << c.agent_exit << "\n";
    }
    ::chmod((fake + "/kelvane").c_str(), 0755);
    Output o = Sh("PATH=" + Quote(fake) + ":/usr/bin:/bin " + Quote(ctrl + "/" + c.script) + " " + c.arg);
    EXPECT_EQ(o.status, 0) << c.script << " " << c.arg << " " << c.agent_exit << "\n" << o.text;
    std::ifstream in(calls);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.want_calls) << c.script << " " << c.arg;
  }
}

bool PackageTest::LintianReportsNoErrors() {
  if (!Have("lintian")) return false;
  Output o = Sh("lintian --tag-display-limit 0 " + Quote(*deb_));
  EXPECT_EQ(o.text.find("\nE: "), std::string::npos) << o.text;
  EXPECT_FALSE(o.text.starts_with("E: ")) << o.text;
  EXPECT_EQ(o.status, 0) << o.text;
  return true;
}

// One test case: CTest runs every case in a process of its own, and each would build the
// package anew.
TEST_F(PackageTest, BuiltInstalledAndChecked) {
  {
    SCOPED_TRACE("name, control fields and conffiles");
    NameControlAndConffiles();
  }
  {
    SCOPED_TRACE("files and modes in a scratch root");
    FilesLandWhereTheyBelongWithTheirModes();
  }
  {
    SCOPED_TRACE("maintainer scripts");
    MaintainerScriptsUseTheAgentsVerbsAndTolerateNoInitSystem();
  }
  bool linted = false;
  {
    SCOPED_TRACE("lintian");
    linted = LintianReportsNoErrors();
  }
  if (!linted) GTEST_SKIP() << "every check ran but lintian: it is not installed (scripts/bootstrap.sh installs it)";
}

}  // namespace
