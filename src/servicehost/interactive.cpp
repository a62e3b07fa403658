/*
 * Tells an interactive start from one by a service manager, using files under the host's proc
 * root. Container marks in the cgroup text of process 1 decide first, then the parent's pid, then
 * the parent's name.
 */
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "servicehost/system.h"

namespace servicehost {

bool IsInteractive(const Host& host) {
  auto cgroup = base::ReadFile(host.proc_root + "/1/cgroup");
  // Without a readable cgroup file the answer is "not interactive".
  if (!cgroup) return false;
  std::istringstream lines(*cgroup);
  std::string line;
  for (int i = 0; i < 6 && std::getline(lines, line); ++i) {
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) return true;
  }

  const int ppid = host.parent_pid();
  if (ppid == 1) return false;

  // The parent's command name sits between the first "(" and the next ")" of its stat line.
  std::string name;
  if (auto stat = base::ReadFile(fmt::format("{}/{}/stat", host.proc_root, ppid))) {
    if (auto open = stat->find('('); open != std::string::npos) {
      auto close = stat->find(')', open + 1);
      if (close != std::string::npos) name = stat->substr(open + 1, close - open - 1);
    }
  }
  // An unreadable or malformed stat leaves the name empty, which counts as interactive.
  return name != "systemd";
}

}  // namespace servicehost
