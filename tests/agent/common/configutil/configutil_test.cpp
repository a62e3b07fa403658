#include "agent/common/configutil/configutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace configutil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    std::string_view msg = line.substr(20);  // short prefix "2006/01/02 15:04:05 "
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    lines.emplace_back(msg);
    return {};
  }
  std::vector<std::string> lines;
};

class ConfigUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/configutil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sink = std::make_shared<CaptureSink>();
    base::log::SetSink(sink);
  }
  void TearDown() override {
    base::log::SetSink(nullptr);
    base::log::SetDebug(false);
    std::filesystem::remove_all(dir);
  }
  std::string Put(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(ConfigUtilTest, LoadYamlFileRejectsWhatHoldsNoDocument) {
  struct Case {
    std::string content;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"", "no YAML document"},
      {"# only a comment\n\n   # and another\n", "no YAML document"},
      {"logDir: [unclosed\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"a: b\n", ""},
      {"---\na: b\n---\nc: [unclosed\n", ""},
  };
  for (const auto& c : cases) {
    const std::string path = Put("f.yml", c.content);
    auto r = LoadYamlFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.content << r.error().message();
      EXPECT_EQ((*r)["a"].Scalar(), "b");
    } else {
      ASSERT_FALSE(r.has_value()) << c.content;
      EXPECT_EQ(r.error().message(), path + ": " + c.error);
    }
  }
  // An explicit empty document is a document.
  auto empty_doc = LoadYamlFile(Put("f.yml", "# header\n---\n"));
  ASSERT_TRUE(empty_doc.has_value());
  EXPECT_TRUE(empty_doc->IsNull());

  auto missing = LoadYamlFile(dir + "/missing.yml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/missing.yml: no such file or directory");
}

TEST_F(ConfigUtilTest, LoadYamlFileRefusesWhatCouldHangOrExhaustTheStart) {
  const std::string fifo = dir + "/fifo.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = "logDir: /x\n";
  while (big.size() <= kMaxConfigBytes) big += "k" + std::to_string(big.size()) + ": v\n";
  const std::string deep = "a: " + std::string(3000, '[') + "\n";
  struct Case {
    std::string path;
    std::string error;  // regular expression
  };
  const std::vector<Case> cases = {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {Put("big.yml", big), "read " + dir + "/big.yml: file is larger than 1048576 bytes"},
      {Put("deep.yml", deep), dir + "/deep.yml: yaml: line [0-9]+, column [0-9]+: document nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = LoadYamlFile(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_THAT(r.error().message(), ::testing::MatchesRegex(c.error));
  }
  // Right at the limit still loads.
  std::string full = "a: b\n#";
  full.resize(kMaxConfigBytes, 'x');
  auto at_limit = LoadYamlFile(Put("full.yml", full));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ((*at_limit)["a"].Scalar(), "b");
}

TEST_F(ConfigUtilTest, DecodersAcceptOnlyValuesOfTheirShape) {
  enum class Kind { kText, kBool, kList, kListMap };
  struct Case {
    Kind kind;
    std::string yaml;  // the value of key v
    std::string want;  // the decoded value rendered, or the error
  };
  const std::vector<Case> cases = {
      {Kind::kText, "v: /usr/bin/x", "/usr/bin/x"},
      {Kind::kText, "v: 600", "600"},
      {Kind::kText, "v: true", "true"},
      {Kind::kText, "v: \"\"", ""},
      {Kind::kText, "v:", ""},
      {Kind::kText, "x: 1", ""},
      {Kind::kText, "v: [a]", "error: line 1: cannot decode v: expected a text, found a sequence"},
      {Kind::kText, "v: {a: b}", "error: line 1: cannot decode v: expected a text, found a mapping"},
      {Kind::kBool, "v: true", "true"},
      {Kind::kBool, "v: False", "false"},
      {Kind::kBool, "v: yes", "true"},
      {Kind::kBool, "v: off", "false"},
      {Kind::kBool, "v: ~", "false"},
      {Kind::kBool, "v: \"true\"", "error: line 1: cannot decode v: expected true or false, found \"true\""},
      {Kind::kBool, "v: 1", "error: line 1: cannot decode v: expected true or false, found \"1\""},
      {Kind::kBool, "v: tRuE", "error: line 1: cannot decode v: expected true or false, found \"tRuE\""},
      {Kind::kBool, "v: [true]", "error: line 1: cannot decode v: expected true or false, found a sequence"},
      {Kind::kList, "v: [a, 7.9, \"\"]", "[a 7.9 ]"},
      {Kind::kList, "v:\n- -x\n- y", "[-x y]"},
      {Kind::kList, "v: []", "[]"},
      {Kind::kList, "v:", "[]"},
      {Kind::kList, "v: foo", "error: line 1: cannot decode v: expected a list of texts, found a scalar"},
      {Kind::kList, "v:\n- a\n- [b]", "error: line 3: cannot decode v: expected a text, found a sequence"},
      {Kind::kListMap, "v: {Ubuntu: [\"22.04\"], Corvex: []}", "Corvex=[] Ubuntu=[22.04]"},
      {Kind::kListMap, "v: {Ubuntu: }", "Ubuntu=[]"},
      {Kind::kListMap, "v: [a]", "error: line 1: cannot decode v: expected a mapping, found a sequence"},
      {Kind::kListMap, "v: {Ubuntu: 22.04}",
       "error: line 1: cannot decode v: expected a list of texts, found a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const YAML::Node root = YAML::Load(c.yaml);
    const YAML::Node v = root["v"];
    base::Status st;
    std::string got;
    switch (c.kind) {
      case Kind::kText: {
        std::string s = "stale";
        st = DecodeText(v, "v", s);
        got = s;
        break;
      }
      case Kind::kBool: {
        bool b = true;
        st = DecodeBool(v, "v", b);
        got = b ? "true" : "false";
        break;
      }
      case Kind::kList: {
        std::vector<std::string> l = {"stale"};
        st = DecodeTextList(v, "v", l);
        got = base::FormatList(l);
        break;
      }
      case Kind::kListMap: {
        std::map<std::string, std::vector<std::string>> m = {{"stale", {}}};
        st = DecodeTextListMap(v, "v", m);
        for (const auto& [k, l] : m) got += (got.empty() ? "" : " ") + k + "=" + base::FormatList(l);
        break;
      }
    }
    if (!st) got = "error: " + st.error().message();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ConfigUtilTest, ScalarsAreQuotedWhenThePlainFormWouldReadBackDifferently) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"25s", "25s"},
      {"/usr/libexec/kelvane/hostvitals", "/usr/libexec/kelvane/hostvitals"},
      {"Corvex Linux Server", "Corvex Linux Server"},
      {"", "\"\""},
      {"7.9", "\"7.9\""},
      {"600", "\"600\""},
      {".5", "\".5\""},
      {"0x1F", "\"0x1F\""},
      {"1e3", "\"1e3\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"-a", "\"-a\""},
      {"a: b", "\"a: b\""},
      {"x #y", "\"x #y\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"^VM\\.Standard", "\"^VM\\\\.Standard\""},
      {"say \"hi\"\n\tnow\x01", "\"say \\\"hi\\\"\\n\\tnow\\x01\""},
      {"*alias", "\"*alias\""},
  };
  for (const auto& [text, want] : cases) {
    const std::string got = YamlScalar(text);
    EXPECT_EQ(got, want) << text;
    // Whatever the form, a YAML reader gets the same text back.
    const YAML::Node n = YAML::Load("k: " + got);
    EXPECT_EQ(n["k"].Scalar(), text) << got;
  }
}

TEST_F(ConfigUtilTest, ReplaceFileKeepsModeAndLeavesNoTemporaryFile) {
  const std::string path = Put("agent.yml", "old contents that are longer than the new ones\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFile(path, "new\n").has_value());
  EXPECT_EQ(Read(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(Entries(), ElementsAre("agent.yml"));
}

TEST_F(ConfigUtilTest, ReplaceFileThroughASymlinkReplacesTheTarget) {
  const std::string target = Put("real.yml", "old\n");
  const std::string link = dir + "/agent.yml";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(ReplaceFile(link, "new\n").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Read(target), "new\n");
}

TEST_F(ConfigUtilTest, ReplaceFileNeverCreatesAndNeverDamages) {
  const std::string missing = dir + "/agent.yml";
  auto r = ReplaceFile(missing, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_THAT(Entries(), IsEmpty());

  auto d = ReplaceFile(dir, "x");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "open " + dir + ": is a directory");

  // A write that fails part way (file size limit) leaves the old contents whole.
  const std::string path = Put("agent.yml", "old\n");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = ReplaceFile(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "write " + path + ": file too large");
  EXPECT_EQ(Read(path), "old\n");
  EXPECT_THAT(Entries(), ElementsAre("agent.yml"));
}

TEST_F(ConfigUtilTest, IntervalsParseOrFallBackWithADebugLine) {
  struct Case {
    std::string text;
    long default_seconds;
    base::Duration want;
    std::string debug;  // empty: no line
  };
  const std::vector<Case> cases = {
      {"90.7s", 600, 90700ms, ""},
      {"1.5h", 600, 90min, ""},
      {"500ms", 600, 500ms, ""},
      {"0", 25, 0s, ""},
      {"-5m", 600, -5min, ""},
      {"ten minutes", 600, 600s,
       "config option: X using default duration 10m0s, : time: invalid duration \"ten minutes\""},
      {"", 21600, 6h, "config option: X using default duration 6h0m0s, : time: invalid duration \"\""},
      {"20", 20, 20s, "config option: X using default duration 20s, : time: missing unit in duration \"20\""},
      {"3d", 25, 25s, "config option: X using default duration 25s, : time: unknown unit \"d\" in duration \"3d\""},
  };
  base::log::SetDebug(true);
  for (const auto& c : cases) {
    sink->lines.clear();
    EXPECT_EQ(GetIntervalOrDefault("X", c.text, c.default_seconds), c.want) << c.text;
    if (c.debug.empty()) {
      EXPECT_THAT(sink->lines, IsEmpty()) << c.text;
    } else {
      EXPECT_THAT(sink->lines, ElementsAre(c.debug));
    }
  }
  base::log::SetDebug(false);
  sink->lines.clear();
  EXPECT_EQ(GetIntervalOrDefault("X", "bad", 600), 600s);
  EXPECT_THAT(sink->lines, IsEmpty());
}

}  // namespace
}  // namespace configutil
