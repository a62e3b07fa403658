/*
 * Connects an agent with the init system of the machine: it detects the system, builds the
 * Service, runs the agent until a stop signal, and passes control verbs on. The short New fills in
 * the settings and the cached system, then calls the long one, which checks the name and detects a
 * system if none was given. The free Interactive and Platform answer from the settings and the
 * cached system, without a Service.
 */
#include "servicehost/service.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/fileutil.h"
#include "base/settings.h"

namespace servicehost {

// Copies the settings at the time of the call; Host members not assigned here keep their defaults.
Host Host::FromSettings() {
  const base::Settings& s = base::GetSettings();
  Host h;
  h.init_root = s.init_root;
  // Only the exact text "update" turns updating on; with any other value an existing definition is
  // refused.
  h.update_existing = s.install_existing == "update";
  h.proc_root = s.proc_root;
  h.self_exe = s.self_exe;
  h.syslog_socket = s.syslog_socket;
  return h;
}

int Host::DefaultParentPid() { return static_cast<int>(::getppid()); }

std::string Host::Path(std::string_view absolute) const {
  // Trailing slashes go, so "/srv/x/" and "/etc/init" join as "/srv/x/etc/init". A root of "/"
  // becomes empty and leaves the path unchanged.
  std::string root = init_root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(absolute);
}

const System* DetectSystem(const Host& host) {
  // The order is the priority: the first system that detects itself wins, even if a later one
  // would match too.
  for (const System* s : {&Systemd(), &Upstart(), &SystemV()}) {
    if (s->Detect(host)) return s;
  }
  return nullptr;
}

const System* ChosenSystem() {
  // Detected once per process. Later changes of the settings have no effect, and a null result is
  // kept as well.
  static const System* chosen = DetectSystem(Host::FromSettings());
  return chosen;
}

Service::Service(const System& system, Interface& agent, Config config, Host host)
    : system_(system), agent_(agent), config_(std::move(config)), host_(std::move(host)) {}

std::string Service::String() const { return config_.DisplayName.empty() ? config_.Name : config_.DisplayName; }

// Blocks between the agent's Start and Stop until Wait returns; an agent whose Start failed gets
// no Stop.
base::Status Service::Run() {
  // Armed before Start so that a stop signal during start-up is kept for the wait below
  // instead of ending the process without the agent's Stop.
  if (auto armed = host_.signals->Arm(); !armed) return armed;
  if (auto started = agent_.Start(*this); !started) {
    host_.signals->Disarm();
    return started;
  }
  auto sig = host_.signals->Wait();
  // Stop runs even when Wait failed. Its own error then takes precedence, and the one from Wait is
  // returned only if Stop succeeded.
  base::Status stopped = agent_.Stop(*this);
  // Disarmed only after Stop: a second signal during the stop sequence must not cut it short.
  host_.signals->Disarm();
  if (stopped && !sig) return base::Fail(sig.error());
  return stopped;
}

base::Result<std::shared_ptr<servicehost::Logger>> Service::Logger(std::shared_ptr<ErrorQueue> errors) const {
  // The console logger takes no error queue, so `errors` goes unused in this case.
  if (Interactive()) return NewConsoleLogger(host_.console, *host_.clock);
  return NewSystemLogger(host_.syslog_socket, config_.Name, std::move(errors), *host_.clock);
}

bool Service::Interactive() const { return IsInteractive(host_); }

std::string Service::Platform() const { return system_.String(); }

base::Result<std::string> Service::ProgramPath() const {
  // A configured path is returned as it is, without checking or resolving it.
  if (!config_.Executable.empty()) return config_.Executable;
  namespace fs = std::filesystem;
  std::error_code ec;
  // On Linux /proc/self/exe is such a link. If the check itself fails it yields false, and the
  // absolute-path branch below takes over.
  if (fs::is_symlink(host_.self_exe, ec)) {
    std::string target = fs::read_symlink(host_.self_exe, ec).string();
    if (ec) return base::Fail(base::SysError("readlink", host_.self_exe, ec.value()));
    // The kernel marks an executable replaced on disk while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/a (deleted)" becomes "/opt/a", the path where a replacement would be.
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
  }
  // A relative path is resolved against the current folder and then tidied as text: "bin/../a" in
  // "/opt" gives "/opt/a".
  fs::path abs = fs::absolute(host_.self_exe, ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", host_.self_exe, base::ErrnoText(ec.value())));
  return abs.lexically_normal().string();
}

base::Result<std::shared_ptr<Service>> New(Interface& agent, Config config) {
  return New(agent, std::move(config), Host::FromSettings(), ChosenSystem());
}

base::Result<std::shared_ptr<Service>> New(Interface& agent, Config config, Host host, const System* system) {
  if (config.Name.empty()) return base::Fail("Config.Name field is required.");
  // Detection uses the host passed in, not the settings, so a caller's own Host decides.
  if (system == nullptr) system = DetectSystem(host);
  if (system == nullptr) return base::Fail("No service system detected.");
  return std::make_shared<Service>(*system, agent, std::move(config), std::move(host));
}

base::Status Control(Service& s, std::string_view verb) {
  const System& sys = s.system();
  base::Status st;
  if (verb == "start") {
    st = sys.Start(s);
  } else if (verb == "stop") {
    st = sys.Stop(s);
  } else if (verb == "restart") {
    st = sys.Restart(s);
  } else if (verb == "install") {
    st = sys.Install(s);
  } else if (verb == "uninstall") {
    st = sys.Uninstall(s);
  } else {
    st = base::Fail(base::Errorf("Unknown action {}", verb));
  }
  if (st) return st;
  // An unknown verb is wrapped here too. The original error stays attached as the cause, so
  // callers can still inspect it.
  base::Error e = base::Errorf("Failed to {} {}: {}", verb, s.String(), st.error());
  e.WithCause(st.error());
  return base::Fail(std::move(e));
}

const std::vector<std::string>& ControlAction() {
  // These must match the verbs Control dispatches on; a new one has to be added in both places.
  static const std::vector<std::string> verbs = {"start", "stop", "restart", "install", "uninstall"};
  return verbs;
}

bool Interactive() {
  // With no known init system there is no service manager to have started us, so the answer is
  // interactive.
  if (ChosenSystem() == nullptr) return true;
  return IsInteractive(Host::FromSettings());
}

std::string Platform() {
  const System* s = ChosenSystem();
  return s == nullptr ? std::string() : s->String();
}

}  // namespace servicehost
