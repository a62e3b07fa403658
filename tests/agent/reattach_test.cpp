/*
 * Checks how the records used to find a running plugin again are saved to and read from a cache
 * folder. The fixture points the process-wide settings at a temporary folder and a small process
 * table with a fixed boot id, so that file contents can be compared byte for byte, and restores
 * them afterwards. Tests either save a record and inspect the file, or write a file by hand and
 * read it through getReattachConfig. Saving hands no result to the tests, so its failures are seen
 * through the captured log.
 */
#include "agent/reattach.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/log_capture.h"
#include "base/settings.h"

namespace agent {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Settings are global to the process, so tests using this fixture must not run side by side in one
// process.
class ReattachCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvrc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base::Settings s = base::GetSettings();
    // Kept before the first change, so that TearDown can put back exactly what was there.
    saved = s;
    s.reattach_dir = dir;
    // A process table of its own, for the boot id records carry.
    char proc_tmpl[] = "/tmp/kvrp.XXXXXX";
    ASSERT_NE(::mkdtemp(proc_tmpl), nullptr);
    proc = proc_tmpl;
    std::filesystem::create_directories(proc + "/sys/kernel/random");
    // The line break is part of the file, as in the kernel's own, but must not appear in the
    // bootId of a record.
    std::ofstream(proc + "/sys/kernel/random/boot_id") << "test-boot\n";
    s.proc_root = proc;
    base::SetSettings(s);
    log.Install();
  }
  void TearDown() override {
    base::SetSettings(saved);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(proc);
  }

  std::string dir, proc;
  base::Settings saved;
  testing_support::LogCapture log;
};

// Start time and uid are unset here, so they are missing from the saved text.
const pluginkit::ReattachRecord kRecord{"grpc", "unix", "/run/kelvane/patchkeeper.sock", 4242};
// The closing brace is left off on purpose, so that tests can append further fields or just close
// the object.
const std::string kBase =
    R"({"protocol":"grpc","pid":4242,"addr":{"network":"unix","address":"/run/kelvane/patchkeeper.sock"})";
// A saved record carries the boot it was written in.
const std::string kBytes = kBase + R"(,"bootId":"test-boot"})";

TEST_F(ReattachCacheTest, SavedRecordHasExactBytesUnderTheLowerCaseName) {
  saveReattachConfig("Veltra-FleetHub", kRecord);
  // The file name is the plugin's name in lower case, while the log line below keeps the spelling
  // of the caller.
  EXPECT_EQ(Slurp(dir + "/veltra-fleethub"), kBytes);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/veltra-fleethub").c_str(), &st), 0);
  // The record names a socket and a pid: for root's eyes only, whatever the umask.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"saving reattach config for future Veltra-FleetHub = "
                                                   "{grpc unix:/run/kelvane/patchkeeper.sock 4242}"}));

  // A third spelling finds the same file, because reading lowers the name as well.
  auto back = getReattachConfig("VELTRA-FLEETHUB");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, kRecord);
  // Nothing but the record is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(ReattachCacheTest, RecordsAreWrittenOwnerOnlyUnderAnyUmask) {
  // With a umask of 0 the mode given at creation is the mode of the file, so only an explicit 0600
  // passes. The old mask is restored before the checks, as it applies to the whole process.
  const mode_t old = ::umask(0);
  saveReattachConfig("example", kRecord);
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The start time and uid follow the fields today's readers know, which ignore them; a record
// without them (written by today's agent) reads as before.
TEST_F(ReattachCacheTest, IdentityFieldsAreAddedAfterTheKnownOnes) {
  pluginkit::ReattachRecord r = kRecord;
  // More than 32 bits hold, so a narrower type on the way would change the number.
  r.start_time = 123456789012ULL;
  // Zero is the uid of root and a real value; it must be written out and not be treated as unset.
  r.uid = 0;
  saveReattachConfig("patchkeeper", r);
  EXPECT_EQ(Slurp(dir + "/patchkeeper"), kBase + R"(,"startTime":123456789012,"uid":0,"bootId":"test-boot"})");
  // This reader gives the stored form, including the boot id, which the record returned by
  // getReattachConfig does not show.
  auto decoded = readReattachConfig("patchkeeper");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->BootId, "test-boot");
  auto back = getReattachConfig("patchkeeper");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);

  // Opened with trunc so that nothing of the longer record stays behind the shorter one.
  std::ofstream(dir + "/patchkeeper", std::ios::trunc) << kBase + "}";
  back = getReattachConfig("patchkeeper");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, kRecord);
  EXPECT_FALSE(back->start_time.has_value());
  EXPECT_FALSE(back->uid.has_value());
}

TEST_F(ReattachCacheTest, StringsAreEscapedAsJSON) {
  cacheReattachConfig c{"grpc", 7, cacheAddr{"unix", "/t/a\"b\\<&>\x01\xff"}};
  EXPECT_EQ(encodeReattachConfig(c),
            R"({"protocol":"grpc","pid":7,"addr":{"network":"unix","address":"/t/a\"b\\\u003c\u0026\u003e\u0001\ufffd"}})");
}

TEST_F(ReattachCacheTest, PluginsOffTheWhitelistAreNeitherWrittenNorRead) {
  saveReattachConfig("hostvitals", kRecord);
  EXPECT_FALSE(std::filesystem::exists(dir + "/hostvitals"));
  EXPECT_EQ(log.Lines().size(), 1u);
  // The content is a perfectly good record, so the refusal can only come from the plugin's name.
  std::ofstream(dir + "/hostvitals") << kBytes;
  auto r = getReattachConfig("HostVitals");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "plugin HostVitals is not whitelisted to be reattached");
}

TEST_F(ReattachCacheTest, ReadingIgnoresLayoutKeyOrderCaseAndExtraKeys) {
  // The last two texts have no boot id, and that alone does not make a record unusable. Unknown
  // keys are skipped whatever they hold, nested values included.
  const std::vector<std::string> texts = {
      kBytes,
      " {\n  \"addr\": {\"address\": \"/run/kelvane/patchkeeper.sock\", \"network\": \"unix\"},\n"
      "  \"pid\": 4242, \"protocol\": \"grpc\"\n}\n",
      R"({"PROTOCOL":"grpc","Pid":4242,"extra":[1,{"x":null}],"Addr":{"NETWORK":"unix","Address":"/run/kelvane/patchkeeper.sock","zone":""}})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::ofstream(dir + "/patchkeeper", std::ios::trunc) << t;
    auto r = getReattachConfig("patchkeeper");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, kRecord);
  }
}

TEST_F(ReattachCacheTest, UnusableRecordsAreErrors) {
  struct Case {
    std::string text;
    std::string error;  // a prefix of the error
    // Empty when the case makes no claim about the log.
    std::string logged;
  };
  const std::string pre = "reattach config of plugin patchkeeper is unusable: ";
  // Two kinds of refusal: values of the wrong JSON type fail while decoding, and well-typed values
  // fail the checks after it. A missing pid reads as 0 and is refused like pid 1, which is init.
  // The uid 4294967295 is -1 as a 32-bit number, which system calls treat as "no user".
  const std::vector<Case> cases = {
      {"not json", "invalid character", "failed to Unmarshal invalid character in reattach config: not a JSON document"},
      {R"({"protocol":"grpc","pid":"12","addr":{"network":"unix","address":"/s"}})",
       "json: cannot unmarshal string into field pid of type int", ""},
      {R"({"protocol":"grpc","pid":12.5,"addr":{"network":"unix","address":"/s"}})",
       "json: cannot unmarshal number into field pid of type int", ""},
      {R"({"protocol":"grpc","pid":12})", pre + "it has no address", ""},
      {R"({"protocol":"netrpc","pid":12,"addr":{"network":"unix","address":"/s"}})", pre + "protocol \"netrpc\"", ""},
      {R"({"protocol":"grpc","addr":{"network":"unix","address":"/s"}})", pre + "pid 0", ""},
      {R"({"protocol":"grpc","pid":1,"addr":{"network":"unix","address":"/s"}})", pre + "pid 1", ""},
      {R"({"protocol":"grpc","pid":-5,"addr":{"network":"unix","address":"/s"}})", pre + "pid -5", ""},
      {R"({"protocol":"grpc","pid":99999999999,"addr":{"network":"unix","address":"/s"}})", pre + "pid 99999999999", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"udp","address":"127.0.0.1:1"}})", pre + "network \"udp\"", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"unix","address":"run/p.sock"}})", pre + "socket path", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"tcp","address":"10.0.0.5:12000"}})", pre + "tcp address", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"tcp","address":"12000"}})", pre + "tcp address", ""},
      // A name is not an address: it would be looked up before it is dialled.
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"tcp","address":"localhost:12000"}})", pre + "tcp address", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"unix","address":"/s"},"startTime":-1})",
       "json: cannot unmarshal number into field startTime of type uint64", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"unix","address":"/s"},"uid":"0"})",
       "json: cannot unmarshal string into field uid of type uint64", ""},
      {R"({"protocol":"grpc","pid":12,"addr":{"network":"unix","address":"/s"},"uid":4294967295})", pre + "uid 4294967295", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The log is shared by all cases, so a line from an earlier one would otherwise satisfy the
    // check.
    log.Clear();
    std::ofstream(dir + "/patchkeeper", std::ios::trunc) << c.text;
    auto r = getReattachConfig("patchkeeper");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << log.Dump();
    }
  }
  // Loopback TCP addresses are fine.
  for (std::string addr : {"127.0.0.1:12000", "[::1]:12000", "127.0.0.9:12000"}) {
    std::ofstream(dir + "/patchkeeper", std::ios::trunc)
        << R"({"protocol":"grpc","pid":12,"addr":{"network":"tcp","address":")" + addr + "\"}}";
    EXPECT_TRUE(getReattachConfig("patchkeeper").has_value()) << addr;
  }
}

TEST_F(ReattachCacheTest, OnlyARegularFileOfAtMost64KiBIsRead) {
  // The link leads to a valid record, so it is refused for being a link and not for its content.
  std::ofstream(dir + "/target") << kBytes;
  std::filesystem::create_symlink(dir + "/target", dir + "/patchkeeper");
  // Drops the closing brace and adds an unknown key, which is normally ignored. The JSON stays
  // valid, so only the size, over 70000 bytes against a limit of 65536, can be the reason.
  std::string big = kBytes.substr(0, kBytes.size() - 1) + ",\"pad\":\"" + std::string(70000, 'x') + "\"}";
  std::ofstream(dir + "/example") << big;
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir + "/veltra-fleethub").c_str(), 0600), 0);  // must not hang

  for (std::string name : {"patchkeeper", "example", "veltra-fleethub", "PatchKeeper-missing"}) {
    SCOPED_TRACE(name);
    log.Clear();
    if (name == "PatchKeeper-missing") {
      // Removes the link and not its target, which leaves a name with no file at all.
      std::filesystem::remove(dir + "/patchkeeper");
      name = "patchkeeper";
    }
    EXPECT_FALSE(getReattachConfig(name).has_value());
    // Each of the four is treated like an absent record, with the same log line.
    EXPECT_TRUE(log.Has("no reattach config file found")) << log.Dump();
  }
}

TEST_F(ReattachCacheTest, APlantedLinkIsReplacedNotFollowed) {
  std::ofstream(dir + "/victim") << "precious";
  std::filesystem::create_symlink(dir + "/victim", dir + "/patchkeeper");
  // The save writes to this temporary name first, so a link here is as dangerous to the victim as
  // one at the final name.
  std::filesystem::create_symlink(dir + "/victim", dir + "/.patchkeeper.tmp");
  saveReattachConfig("patchkeeper", kRecord);
  EXPECT_EQ(Slurp(dir + "/victim"), "precious");
  // The rename replaces the directory entry itself, so the link is gone and a regular file stands
  // in its place.
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/patchkeeper"));
  EXPECT_EQ(Slurp(dir + "/patchkeeper"), kBytes);
}

TEST_F(ReattachCacheTest, MissingFolderIsNotCreatedAndTheFailureIsLogged) {
  base::Settings s = base::GetSettings();
  s.reattach_dir = dir + "/absent";
  base::SetSettings(s);
  saveReattachConfig("example", kRecord);
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent"));
  // The path and name are fixed, the system's error text follows them and is checked separately.
  auto failed = log.Starting("failed to save reattach config at " + dir + "/absent/example for example = ");
  ASSERT_EQ(failed.size(), 1u) << log.Dump();
  EXPECT_NE(failed[0].find("no such file or directory"), std::string::npos);
}

TEST_F(ReattachCacheTest, ACrashBetweenWriteAndRenameLeavesTheOldRecordWhole) {
  saveReattachConfig("example", kRecord);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child only, so the parent's later save runs without it. Leaving with _exit at
    // this point stands for a crash: the temporary is written, but not yet renamed.
    SetReattachBeforeRenameHookForTest([] { ::_exit(0); });
    saveReattachConfig("example", pluginkit::ReattachRecord{"grpc", "tcp", "127.0.0.1:12345", 777});
    ::_exit(1);  // the hook never returned
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 proves that the hook was reached; 1 would mean that the save ran to its end.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Rename is the only step that touches the final name, so until then readers see the old record
  // in full.
  EXPECT_EQ(Slurp(dir + "/example"), kBytes);
  // The next save goes through despite the temporary the crash left behind.
  saveReattachConfig("example", pluginkit::ReattachRecord{"grpc", "tcp", "127.0.0.1:12345", 777});
  EXPECT_EQ(Slurp(dir + "/example"),
            R"({"protocol":"grpc","pid":777,"addr":{"network":"tcp","address":"127.0.0.1:12345"},"bootId":"test-boot"})");
}

}  // namespace
}  // namespace agent
