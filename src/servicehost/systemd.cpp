#include <sys/stat.h>

#include <string>

#include "base/fileutil.h"
#include "servicehost/files.h"
#include "servicehost/service.h"

namespace servicehost {
namespace {

using base::Status;

// systemd reads a blank as a word separator, so the program path carries blanks escaped.
std::string EscapeBlanks(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

class SystemdSystem final : public System {
 public:
  std::string String() const override { return "linux-systemd"; }

  bool Detect(const Host& host) const override {
    struct stat st;
    if (::stat(host.Path("/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    auto comm = base::ReadFile(host.proc_root + "/1/comm");
    if (!comm) return false;
    const std::string& name = *comm;
    auto first = name.find_first_not_of(" \r\n");
    if (first == std::string::npos) return false;
    return name.substr(first, name.find_last_not_of(" \r\n") - first + 1) == "systemd";
  }

  Status Install(const Service& s) const override {
    auto unit = [&](const std::string& program) { return Unit(s, program); };
    auto written = internal::WriteDefinition(s, UnitPath(s), 0644, unit);
    if (!written) return base::Fail(written.error());
    switch (*written) {
      case internal::Written::kUnchanged:
        return {};
      case internal::Written::kRewritten:
        // Whether the unit is enabled stays the administrator's choice.
        return Systemctl(s, {"daemon-reload"});
      case internal::Written::kCreated:
        break;
    }
    if (auto st = Systemctl(s, {"enable", UnitName(s)}); !st) return st;
    return Systemctl(s, {"daemon-reload"});
  }

  // The reload makes systemd forget the unit at once instead of keeping a stale copy that it
  // reports as changed on disk.
  Status Uninstall(const Service& s) const override {
    if (auto st = Systemctl(s, {"disable", UnitName(s)}); !st) return st;
    if (auto st = internal::RemoveFile(UnitPath(s)); !st) return st;
    return Systemctl(s, {"daemon-reload"});
  }

  Status Start(const Service& s) const override { return Systemctl(s, {"start", UnitName(s)}); }
  Status Stop(const Service& s) const override { return Systemctl(s, {"stop", UnitName(s)}); }
  Status Restart(const Service& s) const override { return Systemctl(s, {"restart", UnitName(s)}); }

 private:
  static std::string UnitName(const Service& s) { return s.config().Name + ".service"; }
  static std::string UnitPath(const Service& s) { return s.host().Path("/etc/systemd/system/" + UnitName(s)); }

  static Status Systemctl(const Service& s, const std::vector<std::string>& args) {
    return internal::RunControl(s, "systemctl", args);
  }

  // Lines this agent leaves unset (root and working directory, user, reload command, pid
  // file, output files, open-file limit, success exit status) stay as empty lines.
  static std::string Unit(const Service& s, const std::string& program) {
    const Config& c = s.config();
    const std::string exe = EscapeBlanks(program);
    std::string u;
    u += "[Unit]\n";
    u += "Description=" + c.Description + "\n";
    u += "ConditionFileIsExecutable=" + exe + "\n";
    u += "\n";
    for (const auto& dep : c.Dependencies) u += dep + " \n";
    u += "\n";
    u += "[Service]\n";
    u += "StartLimitInterval=5\n";
    u += "StartLimitBurst=10\n";
    u += "ExecStart=" + exe + "\n";
    u += std::string(7, '\n');
    u += "Restart=always\n";
    u += "\n";
    u += "RestartSec=120\n";
    u += "EnvironmentFile=-" + s.host().Path("/etc/sysconfig/" + c.Name) + "\n";
    // A stop or restart signals the agent alone: its own stop sequence ends the plugins it
    // must and leaves the reattachable ones running for the next agent to reattach to, which
    // the default (the whole control group) would defeat.
    u += "KillMode=process\n";
    u += "\n";
    u += "[Install]\n";
    u += "WantedBy=multi-user.target\n";
    return u;
  }
};

}  // namespace

const System& Systemd() {
  static const SystemdSystem system;
  return system;
}

}  // namespace servicehost
