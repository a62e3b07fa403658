#include "agent/common/configutil/configutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>
#include <yaml-cpp/depthguard.h>

#include "base/fileutil.h"
#include "base/log.h"

namespace configutil {
namespace {

std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

base::Error Mismatch(const YAML::Node& n, std::string_view what, std::string_view expected) {
  return base::Errorf("line {}: cannot decode {}: expected {}, found {}", n.Mark().line + 1, what, expected,
                      KindName(n));
}

bool Empty(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Quoted scalars carry the non-specific tag "!" and are always texts.
bool Quoted(const YAML::Node& n) { return n.Tag() == "!"; }

}  // namespace

base::Result<YAML::Node> LoadYamlFile(const std::string& path) {
  // Only a regular file, and a bounded one: a FIFO would block the start, a device or a
  // runaway file would read until memory runs out.
  auto data = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!data) return base::Fail(data.error());
  YAML::Node doc;
  try {
    // Only the first document is parsed; whatever follows it is not looked at.
    doc = YAML::Load(*data);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this ("bad file") would send the operator looking for a
    // damaged file rather than at the nesting.
    return base::Fail(base::Errorf("{}: yaml: line {}, column {}: document nested too deeply", path, e.mark.line + 1,
                                   e.mark.column + 1));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("{}: yaml: line {}, column {}: {}", path, e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  // Without any document the parser hands back a node that has no position; an explicit
  // empty document ("---" or "~") has one.
  if (doc.IsNull() && doc.Mark().is_null()) return base::Fail(base::Errorf("{}: no YAML document", path));
  return doc;
}

base::Status DecodeText(const YAML::Node& value, std::string_view what, std::string& out) {
  if (Empty(value)) {
    out.clear();
    return {};
  }
  if (!value.IsScalar()) return base::Fail(Mismatch(value, what, "a text"));
  out = value.Scalar();
  return {};
}

base::Status DecodeBool(const YAML::Node& value, std::string_view what, bool& out) {
  if (Empty(value)) {
    out = false;
    return {};
  }
  bool b = false;
  if (!value.IsScalar() || Quoted(value) || !YAML::convert<bool>::decode(value, b)) {
    if (value.IsScalar()) {
      return base::Fail(base::Errorf("line {}: cannot decode {}: expected true or false, found {}",
                                     value.Mark().line + 1, what, base::Quote(value.Scalar())));
    }
    return base::Fail(Mismatch(value, what, "true or false"));
  }
  out = b;
  return {};
}

base::Status DecodeTextList(const YAML::Node& value, std::string_view what, std::vector<std::string>& out) {
  out.clear();
  if (Empty(value)) return {};
  if (!value.IsSequence()) return base::Fail(Mismatch(value, what, "a list of texts"));
  for (const YAML::Node& item : value) {
    std::string s;
    if (!Empty(item) && !item.IsScalar()) return base::Fail(Mismatch(item, what, "a text"));
    if (auto st = DecodeText(item, what, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

base::Status DecodeTextListMap(const YAML::Node& value, std::string_view what,
                               std::map<std::string, std::vector<std::string>>& out) {
  out.clear();
  if (auto st = ExpectMap(value, what); !st) return st;
  if (Empty(value)) return {};
  for (const auto& kv : value) {
    if (!kv.first.IsScalar()) return base::Fail(Mismatch(kv.first, what, "a text key"));
    const std::string key = kv.first.Scalar();
    std::vector<std::string> list;
    if (auto st = DecodeTextList(kv.second, what, list); !st) return st;
    out[key] = std::move(list);
  }
  return {};
}

base::Status ExpectMap(const YAML::Node& value, std::string_view what) {
  if (Empty(value) || value.IsMap()) return {};
  return base::Fail(Mismatch(value, what, "a mapping"));
}

std::string YamlScalar(std::string_view text) {
  // Plain only for a conservative set of characters; no indicator at the start, no blank at
  // either end, and nothing a YAML 1.1 or 1.2 reader resolves to null, a boolean or a number.
  static const RE2 kSafe(R"([A-Za-z0-9_./~(][A-Za-z0-9_./~()+=@$%^ -]*)");
  static const RE2 kResolves(
      R"((?:~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)"
      R"(|[-+]?(?:\.[0-9_]+|[0-9][0-9_]*(?:\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?)"
      R"(|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oO]?[0-7_]+|[-+]?0[bB][01_]+)"
      R"(|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN)))");
  const bool plain = !text.empty() && text.back() != ' ' && RE2::FullMatch(text, kSafe) &&
                     !RE2::FullMatch(text, kResolves);
  if (plain) return std::string(text);
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Status ReplaceFile(const std::string& path, std::string_view content) {
  // The file must exist and be writable by us, exactly as when it is opened for writing in
  // place; only then is a replacement prepared.
  const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) return base::Fail(base::SysError("open", path, errno));
  struct stat st {};
  const bool have_stat = ::fstat(probe, &st) == 0;
  ::close(probe);

  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) target = path;
  // The pid in the name lets a later writer tell a crash's leftover from a live writer's file.
  const std::string prefix = "." + target.filename().string() + ".";
  const std::string tmpl = (target.parent_path() / fmt::format("{}{}.tmpXXXXXX", prefix, ::getpid())).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open", tmpl, errno));
  const std::string tmp(name.data());

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError(op, path, err));
  };
  if (auto w = base::WriteAll(fd, content); !w) return fail("write", w.error().code());
  if (have_stat) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod", errno);
    // Keep the owner when we may (as root); otherwise the file becomes ours, as a rewrite would.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail("chown", errno);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("close", path, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::SysError("rename", path, err));
  }
  base::RemoveTemporariesOfDeadProcesses(target.parent_path().string(), prefix);
  return {};
}

base::Duration GetIntervalOrDefault(std::string_view name, std::string_view text, long default_seconds) {
  auto d = base::ParseDuration(text);
  if (d) return *d;
  const base::Duration def = std::chrono::seconds(default_seconds);
  base::Debugf("config option: {} using default duration {}, : {}", name, base::FormatDuration(def), d.error());
  return def;
}

}  // namespace configutil
