#include "agent/reattach.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/identity.h"
#include "agent/whitelist.h"
#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/outside.h"
#include "base/settings.h"
#include "pluginhost/handshake.h"

namespace agent {
namespace {

constexpr size_t kMaxRecordSize = 64 * 1024;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TypeName(const nlohmann::ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error TypeError(const nlohmann::ordered_json& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field, want);
}

// The record file's bytes: a regular file, never through a link, at most 64 KiB. (A
// size-limited reader for the whole agent is on its way to base; this is the one use here.)
// Read without following a link: a planted link must not make the agent read (and trust)
// another file.
base::Result<std::string> ReadRecordFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxRecordSize, /*follow_links=*/false);
}

std::mutex g_hook_mu;
std::function<void()> g_before_rename;  // guarded by g_hook_mu

}  // namespace

cacheReattachConfig toCacheReattachConfig(const pluginkit::ReattachRecord& record) {
  cacheReattachConfig c{record.protocol, record.pid, cacheAddr{record.network, record.address}};
  c.StartTime = record.start_time;
  if (record.uid) c.Uid = *record.uid;
  return c;
}

std::string encodeReattachConfig(const cacheReattachConfig& config) {
  std::string addr = "null";
  if (config.Addr) {
    addr = fmt::format("{{\"network\":{},\"address\":{}}}", base::JSONQuote(config.Addr->NetworkStr),
                       base::JSONQuote(config.Addr->AddressStr));
  }
  std::string identity;
  if (config.StartTime) identity += fmt::format(",\"startTime\":{}", *config.StartTime);
  if (config.Uid) identity += fmt::format(",\"uid\":{}", *config.Uid);
  if (config.BootId) identity += fmt::format(",\"bootId\":{}", base::JSONQuote(*config.BootId));
  return fmt::format("{{\"protocol\":{},\"pid\":{},\"addr\":{}{}}}", base::JSONQuote(config.Protocol), config.Pid,
                     addr, identity);
}

base::Result<cacheReattachConfig> decodeReattachConfig(std::string_view text) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Fail("invalid character in reattach config: not a JSON document");
  if (doc.is_null()) return cacheReattachConfig{};
  if (!doc.is_object()) return base::Fail(TypeError(doc, "(record)", "object"));
  cacheReattachConfig out;
  for (const auto& [key, value] : doc.items()) {
    std::string k = Lower(key);
    if (value.is_null()) continue;  // leaves the field as it was
    if (k == "protocol") {
      if (!value.is_string()) return base::Fail(TypeError(value, "protocol", "string"));
      out.Protocol = value.get<std::string>();
    } else if (k == "pid") {
      if (!value.is_number_integer()) return base::Fail(TypeError(value, "pid", "int"));
      if (value.is_number_unsigned() ? value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)
                                     : false) {
        return base::Fail(TypeError(value, "pid", "int"));
      }
      out.Pid = value.get<long long>();
    } else if (k == "starttime" || k == "uid") {
      if (!value.is_number_unsigned()) return base::Fail(TypeError(value, k == "uid" ? "uid" : "startTime", "uint64"));
      (k == "uid" ? out.Uid : out.StartTime) = value.get<unsigned long long>();
    } else if (k == "bootid") {
      if (!value.is_string()) return base::Fail(TypeError(value, "bootId", "string"));
      out.BootId = value.get<std::string>();
    } else if (k == "addr") {
      if (!value.is_object()) return base::Fail(TypeError(value, "addr", "object"));
      cacheAddr a = out.Addr.value_or(cacheAddr{});
      for (const auto& [akey, avalue] : value.items()) {
        std::string ak = Lower(akey);
        if (avalue.is_null()) continue;
        if (ak == "network" || ak == "address") {
          if (!avalue.is_string()) return base::Fail(TypeError(avalue, "addr." + ak, "string"));
          (ak == "network" ? a.NetworkStr : a.AddressStr) = avalue.get<std::string>();
        }
      }
      out.Addr = a;
    }
  }
  return out;
}

base::Result<pluginkit::ReattachRecord> usableReattachRecord(std::string_view name, const cacheReattachConfig& config) {
  auto unusable = [&](std::string_view why) {
    return base::Fail(base::Errorf("reattach config of plugin {} is unusable: {}", name, why));
  };
  if (!config.Addr) return unusable("it has no address");
  if (config.Protocol != pluginkit::kProtocolGRPC) return unusable(fmt::format("protocol {} is not grpc", base::Quote(config.Protocol)));
  // Zero is what a missing key leaves, 1 is the init process, and kill() takes zero and negative
  // numbers as groups of processes. The upper bound keeps the cast to int below from changing the
  // value.
  if (config.Pid <= 1 || config.Pid > INT_MAX) return unusable(fmt::format("pid {} is not a plugin's", config.Pid));
  const cacheAddr& a = *config.Addr;
  if (a.NetworkStr == "unix") {
    if (a.AddressStr.empty() || a.AddressStr.front() != '/') {
      return unusable(fmt::format("socket path {} is not absolute", base::Quote(a.AddressStr)));
    }
  } else if (a.NetworkStr == "tcp") {
    auto colon = a.AddressStr.rfind(':');
    if (colon == std::string::npos || !pluginhost::IsNumericLoopback(a.AddressStr.substr(0, colon))) {
      return unusable(fmt::format("tcp address {} is not a numeric loopback address", base::Quote(a.AddressStr)));
    }
  } else {
    return unusable(fmt::format("network {} is neither unix nor tcp", base::Quote(a.NetworkStr)));
  }
  // The highest uid_t value is the one system calls such as chown take for "no uid", so it is
  // refused too. Whatever passes fits uid_t, and the narrowing below loses nothing.
  if (config.Uid && *config.Uid >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) {
    return unusable(fmt::format("uid {} is out of range", *config.Uid));
  }
  pluginkit::ReattachRecord r{config.Protocol, a.NetworkStr, a.AddressStr, static_cast<int>(config.Pid)};
  r.start_time = config.StartTime;
  if (config.Uid) r.uid = static_cast<uid_t>(*config.Uid);
  return r;
}

std::string FormatReattachRecord(const pluginkit::ReattachRecord& r) {
  // The protocol, network and address come from the plugin's handshake or a record file.
  return base::EscapeControls(fmt::format("{{{} {}:{} {}}}", r.protocol, r.network, r.address, r.pid));
}

std::string reattachConfigPath(std::string_view name) {
  return base::GetSettings().reattach_dir + "/" + Lower(name);
}

void saveReattachConfig(std::string_view name, const pluginkit::ReattachRecord& record) {
  base::Logf("saving reattach config for future {} = {}", name, FormatReattachRecord(record));
  if (!IsReattachWhitelisted(name)) return;
  cacheReattachConfig config = toCacheReattachConfig(record);
  config.BootId = CurrentBootId();
  const std::string data = encodeReattachConfig(config);
  const std::string path = reattachConfigPath(name);
  auto slash = path.rfind('/');
  const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";

  auto fail = [&](const base::Error& err) {
    base::Logf("failed to save reattach config at {} for {} = {}, err: {}", path, name, FormatReattachRecord(record),
               err.message());
  };
  // A temporary left by a crash (or planted) is removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(base::SysError("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::SysError("open", tmp, errno));
  base::Status st = base::WriteAll(fd, data);
  if (st && ::fsync(fd) != 0) st = base::Fail(base::SysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = base::Fail(base::SysError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  {
    std::lock_guard lk(g_hook_mu);
    if (g_before_rename) g_before_rename();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(base::SysError("rename", tmp, e));
  }
}

base::Result<pluginkit::ReattachRecord> getReattachConfig(std::string_view name) {
  auto decoded = readReattachConfig(name);
  if (!decoded) return base::Fail(decoded.error());
  return usableReattachRecord(name, *decoded);
}

base::Result<cacheReattachConfig> readReattachConfig(std::string_view name) {
  if (!IsReattachWhitelisted(name)) {
    return base::Fail(base::Errorf("plugin {} is not whitelisted to be reattached", name));
  }
  auto data = ReadRecordFile(reattachConfigPath(name));
  if (!data) {
    base::Logf("no reattach config file found");
    return base::Fail(data.error());
  }
  auto decoded = decodeReattachConfig(*data);
  if (!decoded) {
    base::Logf("failed to Unmarshal {}", decoded.error().message());
    return base::Fail(decoded.error());
  }
  return decoded;
}

// An empty function removes the hook.
void SetReattachBeforeRenameHookForTest(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mu);
  g_before_rename = std::move(hook);
}

}  // namespace agent
