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
  void MaintainerScriptsAgainstAStandInInitSystem();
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

// The package's scripts with the real agent and kelvanectl of this build, on a machine under
// a scratch root (KELVANE_INIT_ROOT) with a stand-in init system: systemctl and
// deb-systemd-invoke on PATH only record how they are called.
void PackageTest::MaintainerScriptsAgainstAStandInInitSystem() {
  const std::string ctrl = *dir_ + "/scripts";
  ASSERT_EQ(Sh("dpkg-deb -e " + Quote(*deb_) + " " + Quote(ctrl)).status, 0);
  const std::string fake = *dir_ + "/fakebin";
  const std::string calls = *dir_ + "/calls";
  const std::string etc = *dir_ + "/etc";
  std::filesystem::create_directories(fake);
  std::filesystem::create_directories(etc);
  for (const char* tool : {"systemctl", "deb-systemd-invoke"}) {
    std::ofstream f(fake + "/" + tool);
    f << "#!/bin/sh\necho \"" << tool << " $*\" >> " << Quote(calls) << "\n";
  }
  for (const char* tool : {"systemctl", "deb-systemd-invoke"}) ::chmod((fake + "/" + tool).c_str(), 0755);
  const std::string build = std::getenv("KELVANE_BUILD_DIR");
  for (const char* program : {"kelvane", "kelvanectl"}) {
    std::filesystem::create_symlink(build + "/bin/" + program, fake + "/" + program);
  }
  { std::ofstream(etc + "/agent.yml") << "logDir: \"\"\nplugins: {}\n"; }

  // A sanitizer build's settings reach the agent as they do in every other test.
  std::string inherited;
  for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "KELVANE_SANITIZER_REPORTS"}) {
    if (const char* v = std::getenv(var)) inherited += std::string(" ") + var + "=" + Quote(v);
  }
  std::string machine;
  auto run = [&](const std::string& script, const std::string& args) {
    std::filesystem::remove(calls);
    Output o = Sh("env -i" + inherited + " PATH=" + Quote(fake) + ":/usr/bin:/bin:/usr/sbin:/sbin KELVANE_INIT_ROOT=" + Quote(machine) +
                  " HOST_PROC=" + Quote(*dir_ + "/proc") + " KELVANE_CONFIG_FILE=" + Quote(etc + "/agent.yml") +
                  " KELVANE_PACKAGED_CONFIG_FILE=" + Quote(etc + "/none") + " KELVANE_REATTACH_DIR=" +
                  Quote(*dir_ + "/reattach") + " KELVANE_SYSLOG_SOCKET=" + Quote(*dir_ + "/no-log") + " " +
                  Quote(ctrl + "/" + script) + " " + args);
    EXPECT_EQ(o.status, 0) << script << " " << args << "\n" << o.text;
    std::ifstream in(calls);
    std::stringstream got;
    got << in.rdbuf();
    return std::make_pair(got.str(), o.text);
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  };

  {
    SCOPED_TRACE("systemd: install, upgrades, removal");
    machine = *dir_ + "/systemd";
    std::filesystem::create_directories(machine + "/run/systemd/system");
    std::filesystem::create_directories(machine + "/etc/systemd/system");
    const std::string unit = machine + "/etc/systemd/system/Kelvane.service";

    auto [fresh, fresh_out] = run("postinst", "configure");
    EXPECT_EQ(fresh, "systemctl enable Kelvane.service\nsystemctl daemon-reload\n"
                     "deb-systemd-invoke try-restart Kelvane.service\n");
    const std::string current = read(unit);
    EXPECT_NE(current.find("\nKillMode=process\n"), std::string::npos) << current;

    // An upgrade from a version whose unit lacked the line: rewritten, reloaded, restarted.
    std::string older = current;
    older.erase(older.find("KillMode=process\n"), std::string("KillMode=process\n").size());
    { std::ofstream(unit) << older; }
    auto [upgrade, upgrade_out] = run("postinst", "configure 1.44.0-5256");
    EXPECT_EQ(upgrade, "systemctl daemon-reload\ndeb-systemd-invoke try-restart Kelvane.service\n");
    EXPECT_EQ(read(unit), current);
    EXPECT_EQ(upgrade_out.find("not installed"), std::string::npos) << upgrade_out;

    // A reinstall of the same version: the unit is left alone, a running agent restarted.
    auto [same, same_out] = run("postinst", "configure 1.44.0-5257");
    EXPECT_EQ(same, "deb-systemd-invoke try-restart Kelvane.service\n");
    EXPECT_EQ(same_out.find("not installed"), std::string::npos) << same_out;

    EXPECT_EQ(run("prerm", "upgrade").first, "");
    EXPECT_TRUE(std::filesystem::exists(unit));

    auto [removal, removal_out] = run("prerm", "remove");
    EXPECT_EQ(removal, "systemctl stop Kelvane.service\nsystemctl disable Kelvane.service\n"
                       "systemctl daemon-reload\n");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(removal_out, "");
    auto [again, again_out] = run("prerm", "remove");
    EXPECT_NE(again_out.find("no system service to remove"), std::string::npos) << again_out;
  }
  {
    SCOPED_TRACE("no init system the agent can install for");
    machine = *dir_ + "/bare";
    std::filesystem::create_directories(machine);
    auto [none, none_out] = run("postinst", "configure");
    EXPECT_EQ(none, "");
    // The agent's own reason, not a guess.
    EXPECT_NE(none_out.find("kelvane: the system service was not installed: Failed to install Kelvane: open " +
                            machine + "/etc/init.d/Kelvane: no such file or directory"),
              std::string::npos)
        << none_out;
  }
  {
    SCOPED_TRACE("SysV: installed, a stopped service stays stopped");
    machine = *dir_ + "/sysv";
    std::filesystem::create_directories(machine + "/etc/init.d");
    auto [sysv, sysv_out] = run("postinst", "configure");
    EXPECT_EQ(sysv, "");
    EXPECT_EQ(sysv_out.find("not installed"), std::string::npos) << sysv_out;
    struct stat st {};
    ASSERT_EQ(::stat((machine + "/etc/init.d/Kelvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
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
    MaintainerScriptsAgainstAStandInInitSystem();
  }
  bool linted = false;
  {
    SCOPED_TRACE("lintian");
    linted = LintianReportsNoErrors();
  }
  if (!linted) GTEST_SKIP() << "every check ran but lintian: it is not installed (scripts/bootstrap.sh installs it)";
}

}  // namespace
