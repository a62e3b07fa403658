#include <fstream>
#include <string>

#include <fmt/format.h>

#include "servicehost/system.h"

namespace servicehost {

bool IsInteractive(const Host& host) {
  std::ifstream cgroup(host.proc_root + "/1/cgroup");
  if (!cgroup) return false;
  std::string line;
  for (int i = 0; i < 6 && std::getline(cgroup, line); ++i) {
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) return true;
  }
  if (cgroup.bad()) return false;

  const int ppid = host.parent_pid();
  if (ppid == 1) return false;

  std::ifstream stat(fmt::format("{}/{}/stat", host.proc_root, ppid));
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::string name;
  if (auto open = content.find('('); open != std::string::npos) {
    auto close = content.find(')', open + 1);
    if (close != std::string::npos) name = content.substr(open + 1, close - open - 1);
  }
  return name != "systemd";
}

}  // namespace servicehost
