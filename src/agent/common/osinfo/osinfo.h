// Which Linux distribution and version the agent runs on, read once per process from the OS
// release file (or, where it is missing, the CentOS release file).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace osinfo {

// (OS name, OS version text).
using NameVersion = std::pair<std::string, std::string>;

// The process's pair, determined on the first call from the files named in base::Settings
// (os_release_file, centos_release_file) and fixed afterwards. Neither part is ever empty:
// an empty name is "linux", an empty version "Unknown". The first call logs
// "osName:NAME, osVersion:VERSION". Safe to call from several threads.
NameVersion GetOsNameVersion();

// Forgets the cached pair so that the next GetOsNameVersion reads the files again (tests).
void ResetOsNameVersionForTest();

// The pair without defaults: the os-release file when it exists and is not a folder,
// otherwise the CentOS release file.
NameVersion getOsVersion(const std::string& os_release_path, const std::string& centos_release_path);

// NAME= and VERSION= lines of an os-release file; on a read error the error is logged and
// both parts are empty.
NameVersion parseLinuxReleaseFile(const std::string& path);

// ("CentOS", first number of the file); on a read error the error is logged and the version
// is empty.
NameVersion parseCentOsReleaseFile(const std::string& path);

// The lines of a text file without their line ends. A line may hold at most 65535 bytes;
// a longer one ends the reading with the error "bufio.Scanner: token too long", and `error`
// is set while `lines` keeps the lines read before it. The file may hold at most 1 MiB
// (base::FileTooLarge otherwise, the same way). Only a regular file is opened; when the file
// cannot be opened (also when it is a FIFO or a device), "<error>: <path>" is written to
// standard output.
struct Lines {
  std::vector<std::string> lines;
  std::optional<base::Error> error;
};
Lines readLines(const std::string& path);

// True when the path can be examined and is not a folder.
bool fileExists(const std::string& path);

}  // namespace osinfo
