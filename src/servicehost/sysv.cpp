/*
 * Installs and drives the service through an init script. Install renders a shell script, places
 * it under /etc/init.d and links it into the run-level folders; start, stop and restart then go
 * through the `service` command, which passes its verb to that script. The class holds no state
 * between calls: what is installed or running is known from the script, the links and the pid file
 * on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/fileutil.h"
#include "servicehost/files.h"
#include "servicehost/service.h"

namespace servicehost {
namespace {

using base::Status;

class SystemVSystem final : public System {
 public:
  std::string String() const override { return "unix-systemv"; }

  // Succeeds on any host, so this is the fallback: a system tested after it could not be chosen.
  bool Detect(const Host&) const override { return true; }

  Status Install(const Service& s) const override {
    const std::string path = ScriptPath(s);
    auto script = [&](const std::string& program) { return Script(s, program); };
    // An unchanged or rewritten script goes on to the links too, so reinstalling puts back links
    // that were deleted. Where a link exists, symlink fails and the result is ignored.
    auto written = internal::WriteDefinition(s, path, 0755, script);
    if (!written) return base::Fail(written.error());
    // A missing run-level folder is not an error: the init flavour may not use it.
    for (const char* level : {"2", "3", "4", "5"}) {
      (void)::symlink(path.c_str(), s.host().Path(std::string("/etc/rc") + level + ".d/S50" + s.config().Name).c_str());
    }
    // Init calls K links with "stop" and S links with "start", in name order. For the name
    // Kelvane, /etc/rc0.d/K02Kelvane stops the agent early in a halt.
    for (const char* level : {"0", "1", "6"}) {
      (void)::symlink(path.c_str(), s.host().Path(std::string("/etc/rc") + level + ".d/K02" + s.config().Name).c_str());
    }
    return {};
  }

  Status Uninstall(const Service& s) const override { return internal::RemoveFile(ScriptPath(s)); }

  Status Start(const Service& s) const override { return ServiceCmd(s, "start"); }
  Status Stop(const Service& s) const override { return ServiceCmd(s, "stop"); }

  Status Restart(const Service& s) const override {
    // A failed stop returns before the start. Stopping an agent that is not running exits 0 in the
    // script, so a restart then simply starts it.
    if (auto st = ServiceCmd(s, "stop"); !st) return st;
    s.host().clock->SleepFor(std::chrono::milliseconds(50));
    return ServiceCmd(s, "start");
  }

 private:
  static std::string ScriptPath(const Service& s) { return s.host().Path("/etc/init.d/" + s.config().Name); }

  static Status ServiceCmd(const Service& s, const std::string& verb) {
    return internal::RunControl(s, "service", {s.config().Name, verb});
  }

  static std::string Script(const Service& s, const std::string& program) {
    const Config& c = s.config();
    const Host& h = s.host();
    auto dq = [](const std::string& text) { return internal::ShellInDoubleQuotes(text); };
    std::string t;
    t += "#!/bin/sh\n";
    t += "# For RedHat and cousins:\n";
    t += "# chkconfig: - 99 01\n";
    t += "# description: " + c.Description + "\n";
    t += "# processname: " + program + "\n";
    t += "\n";
    t += "### BEGIN INIT INFO\n";
    t += "# Provides:          " + program + "\n";
    t += "# Required-Start:\n";
    t += "# Required-Stop:\n";
    t += "# Default-Start:     2 3 4 5\n";
    t += "# Default-Stop:      0 1 6\n";
    t += "# Short-Description: " + c.DisplayName + "\n";
    t += "# Description:       " + c.Description + "\n";
    t += "### END INIT INFO\n";
    t += "\n";
    // Quoted as one shell word here and expanded as "$cmd" below, so a path with blanks stays one
    // command.
    t += "cmd=" + internal::ShellWord(program) + "\n";
    t += "\n";
    // Run through S50Kelvane, $0 is the link; resolving it gives Kelvane, so boot and manual runs
    // share one pid file and the same logs.
    t += "name=$(basename \"$(readlink -f \"$0\")\")\n";
    t += "pid_file=\"" + dq(h.Path("/var/run")) + "/$name.pid\"\n";
    t += "stdout_log=\"" + dq(h.Path("/var/log")) + "/$name.log\"\n";
    t += "stderr_log=\"" + dq(h.Path("/var/log")) + "/$name.err\"\n";
    t += "\n";
    // Sourced after the assignments above, so the file can override cmd or the log paths.
    t += "if [ -e \"" + dq(h.Path("/etc/sysconfig")) + "/$name\" ]; then\n";
    t += "    . \"" + dq(h.Path("/etc/sysconfig")) + "/$name\"\n";
    t += "fi\n";
    // The SH delimiter is needed because the script contains )" itself, as in "$(get_pid)", which
    // would end a plain raw string. A pid file whose process is gone counts as not running.
    t += R"SH(
get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && kill -0 "$(get_pid)" > /dev/null 2>&1
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            "$cmd" >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
    ;;
    stop)
        if is_running; then
            printf "%s" "Stopping $name.."
            kill "$(get_pid)"
            for i in 1 2 3 4 5 6 7 8 9 10
            do
                if ! is_running; then
                    break
                fi
                printf "."
                sleep 1
            done
            echo

            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            else
                echo "Stopped"
                if [ -f "$pid_file" ]; then
                    rm "$pid_file"
                fi
            fi
        else
            echo "Not running"
        fi
    ;;
    restart)
        "$0" stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        "$0" start
    ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
    ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
    ;;
esac

exit 0
)SH";
    return t;
  }
};

}  // namespace

const System& SystemV() {
  static const SystemVSystem system;
  return system;
}

}  // namespace servicehost
