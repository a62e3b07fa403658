/*
 * Installs and drives the service as an Upstart job. Install renders a job file into /etc/init,
 * and start, stop and restart hand the verb and the service name to initctl. The output of
 * `initctl --version` serves twice: detection looks for a marker in it, and rendering reads the
 * version number to decide on one stanza. No state is kept between calls.
 */
#include <fcntl.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "servicehost/files.h"
#include "servicehost/service.h"

namespace servicehost {
namespace {

using base::Status;

// Ends before the blank: detection accepts the marker alone, while ParseVersion also demands the
// blank and three numbers.
constexpr std::string_view kVersionMarker = "initctl (upstart";

// The three numbers after "initctl (upstart " in `initctl --version`, when they are there.
std::optional<std::array<int, 3>> ParseVersion(std::string_view out) {
  auto at = out.find(kVersionMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // For "initctl (upstart 1.12.1)" the rest is " 1.12.1)"; the loop yields 1, 12 and 1 and leaves
  // the bracket unread.
  std::string_view rest = out.substr(at + kVersionMarker.size());
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  std::array<int, 3> v{};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v[i]);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // A dot must follow the first two numbers, so "0.6" gives no version; whatever follows the
    // third is ignored.
    if (i < 2) {
      if (!rest.starts_with('.')) return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  return v;
}

class UpstartSystem final : public System {
 public:
  std::string String() const override { return "linux-upstart"; }

  bool Detect(const Host& host) const override {
    // The bridge file settles it without running anything. The presence of initctl alone does not:
    // its output must carry the marker, and a failed run counts as no.
    if (internal::PathExists(host.Path("/sbin/upstart-udev-bridge"))) return true;
    const std::string initctl = host.Path("/sbin/initctl");
    if (!internal::PathExists(initctl)) return false;
    auto out = host.runner->Run(initctl, {"--version"}, true);
    return out && out->find(kVersionMarker) != std::string::npos;
  }

  Status Install(const Service& s) const override {
    auto job = [&](const std::string& program) { return Job(s, program, KillSignalInt(s.host())); };
    auto written = internal::WriteDefinition(s, JobPath(s), 0644, job);
    if (!written) return base::Fail(written.error());
    return {};
  }

  Status Uninstall(const Service& s) const override { return internal::RemoveFile(JobPath(s)); }

  Status Start(const Service& s) const override { return Initctl(s, "start"); }
  Status Stop(const Service& s) const override { return Initctl(s, "stop"); }
  Status Restart(const Service& s) const override { return Initctl(s, "restart"); }

 private:
  static std::string JobPath(const Service& s) { return s.host().Path("/etc/init/" + s.config().Name + ".conf"); }

  static Status Initctl(const Service& s, const std::string& verb) {
    return internal::RunControl(s, "initctl", {verb, s.config().Name});
  }

  // Upstart 0.6.5 and older do not know "kill signal"; an unknown version gets it.
  static bool KillSignalInt(const Host& host) {
    auto out = host.runner->Run(host.Path("/sbin/initctl"), {"--version"}, true);
    if (!out) return true;
    auto v = ParseVersion(*out);
    // Arrays compare number by number from the left: 0.6.7 and 1.12.1 are greater than 0.6.5,
    // while 0.6.5 itself and 0.5.9 are not.
    return !v || *v > std::array<int, 3>{0, 6, 5};
  }

  static std::string Job(const Service& s, const std::string& program, bool kill_signal_int) {
    const Config& c = s.config();
    const std::string exe = internal::ShellWord(program);
    const std::string env = internal::ShellInDoubleQuotes(s.host().Path("/etc/sysconfig/" + c.Name));
    std::string j;
    j += "# " + c.Description + "\n";
    j += "\n";
    j += "description    \"" + c.DisplayName + "\"\n";
    j += "\n";
    // Without the stanza Upstart sends SIGTERM; the service run catches both signals, so either
    // leads to the agent's own stop.
    j += kill_signal_int ? "kill signal INT\n" : "\n";
    j += "\n";  // root directory
    j += "\n";  // working directory
    j += "start on filesystem or runlevel [2345]\n";
    j += "stop on runlevel [!2345]\n";
    j += "\n";
    j += "\n";  // user
    j += "\n";
    j += "respawn\n";
    j += "respawn limit 10 5\n";
    j += "umask 022\n";
    j += "\n";
    j += "console none\n";
    j += "\n";
    j += "pre-start script\n";
    // A missing or non-executable program cancels the start here, before the main script could
    // fail and be respawned.
    j += "    test -x " + exe + " || { stop; exit 0; }\n";
    j += "end script\n";
    j += "\n";
    j += "# Start\n";
    j += "script\n";
    j += "\t\n";
    j += "\n";
    // set -a exports what the file assigns, so plain NAME=value lines reach the agent's
    // environment; a missing file is skipped.
    j += "\tif [ -f \"" + env + "\" ]; then set -a; . \"" + env + "\"; set +a; fi\n";
    j += "\n";
    // exec replaces the shell, so the process Upstart tracks and signals is the agent itself.
    j += "\texec " + exe + "\n";
    j += "end script\n";
    return j;
  }
};

}  // namespace

const System& Upstart() {
  static const UpstartSystem system;
  return system;
}

}  // namespace servicehost
