// The reattach cache: for each whitelisted plugin, a small JSON file with the record of its
// running process, so that the next agent process connects to it instead of launching a
// second one. The folder (base::Settings::reattach_dir) belongs to installation: the agent
// never creates it and never deletes a record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pluginkit/handshake.h"
#include "base/result.h"

namespace agent {

// The address of a record: network "unix" or "tcp", and its text form.
struct cacheAddr {
  std::string NetworkStr;
  std::string AddressStr;

  const std::string& Network() const { return NetworkStr; }
  const std::string& String() const { return AddressStr; }
  bool operator==(const cacheAddr&) const = default;
};

// The record file in memory.
struct cacheReattachConfig {
  std::string Protocol;
  long long Pid = 0;
  std::optional<cacheAddr> Addr;
  // The process's start time (field 22 of /proc/PID/stat) and real uid; absent in records
  // written before they were kept, which today's readers ignore as unknown keys.
  std::optional<unsigned long long> StartTime;
  std::optional<unsigned long long> Uid;
  // The boot the process belongs to (/proc/sys/kernel/random/boot_id): after a reboot the same
  // pid and start time name another process.
  std::optional<std::string> BootId;
  bool operator==(const cacheReattachConfig&) const = default;
};

cacheReattachConfig toCacheReattachConfig(const pluginkit::ReattachRecord& record);

// The file's bytes: {"protocol":..,"pid":..,"addr":{"network":..,"address":..},
// "startTime":..,"uid":..,"bootId":..}, compact, keys in this order (the last three only when
// known), no final line break.
std::string encodeReattachConfig(const cacheReattachConfig& config);
// Reads a record file's text: keys match ignoring case, unknown keys are ignored, a missing
// key leaves its field empty. Errors for text that is not one JSON object or a value of the
// wrong type.
base::Result<cacheReattachConfig> decodeReattachConfig(std::string_view text);

// The record as the plugin host may use it, or an error naming what makes it unusable: no
// address, a protocol other than "grpc", a pid that is missing or at or below 1, a network
// other than "unix" or "tcp", a relative socket path, a TCP address that is not a numeric
// loopback address, or a uid out of range.
base::Result<pluginkit::ReattachRecord> usableReattachRecord(std::string_view name, const cacheReattachConfig& config);

// "{grpc unix:/run/p.sock 4242}": how a record is printed in log lines.
std::string FormatReattachRecord(const pluginkit::ReattachRecord& record);

// The record file of a plugin: the folder, "/", and the name in lower case.
std::string reattachConfigPath(std::string_view name);

// Writes the record of a whitelisted plugin (others: only the "saving" line is logged), with
// the current boot id, mode 0600: it names a socket and a pid that are nobody else's business.
// The file is written whole under a temporary name in the same folder and renamed into
// place, so a crash leaves the old record or the new one, and a link planted at the name is
// replaced rather than followed. Failures are logged; nothing is returned.
void saveReattachConfig(std::string_view name, const pluginkit::ReattachRecord& record);

// The record file of a whitelisted plugin as decoded, with what proves its process (the
// whitelist message, the read error or the decoding error otherwise; logged as for
// getReattachConfig).
base::Result<cacheReattachConfig> readReattachConfig(std::string_view name);

// The record of a whitelisted plugin, read without following links from a regular file of
// at most 64 KiB, and checked by usableReattachRecord.
base::Result<pluginkit::ReattachRecord> getReattachConfig(std::string_view name);

// Called between writing the temporary file and renaming it (tests simulate a crash there).
void SetReattachBeforeRenameHookForTest(std::function<void()> hook);

}  // namespace agent
