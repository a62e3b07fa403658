// The service host: wraps the agent as a system service that either runs under the init
// system or carries out a control verb.
//
//   servicehost::Config cfg{.Name = "Kelvane", .DisplayName = "Kelvane", ...};
//   auto svc = servicehost::New(agent, cfg);          // agent implements servicehost::Interface
//   if (!svc) throw base::FatalError(svc.error());
//   auto errors = std::make_shared<servicehost::ErrorQueue>(5);
//   auto logger = (*svc)->Logger(errors);
//   if (verb.empty()) status = (*svc)->Run(); else status = servicehost::Control(**svc, verb);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "servicehost/logger.h"
#include "servicehost/system.h"

namespace servicehost {

// The service configuration record.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // Lines placed verbatim into the systemd unit's [Unit] section.
  std::vector<std::string> Dependencies;
  // Init-system specific options; none of the definitions written here consults one.
  std::map<std::string, std::string> Option;
  // The program the definitions start; empty for the running executable.
  std::string Executable;
};

class Service;

// The agent's side of a service run. Both are called on the thread that runs Service::Run.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Status Start(Service& s) = 0;
  virtual base::Status Stop(Service& s) = 0;
};

class Service {
 public:
  Service(const System& system, Interface& agent, Config config, Host host);

  // The display name, or the name when the display name is empty.
  std::string String() const;

  // Calls the agent's Start (its error is returned at once), waits for SIGTERM or SIGINT,
  // calls the agent's Stop and returns its result. Stop runs once however many signals come,
  // and a signal that arrives while Start runs counts.
  base::Status Run();

  // The console logger when interactive, else the system logger; `errors` (may be null)
  // receives the system logger's failed writes.
  base::Result<std::shared_ptr<servicehost::Logger>> Logger(std::shared_ptr<ErrorQueue> errors) const;

  bool Interactive() const;
  // The platform name of the init system.
  std::string Platform() const;

  const Config& config() const { return config_; }
  const Host& host() const { return host_; }
  const System& system() const { return system_; }

  // The absolute path of the program the definitions start.
  base::Result<std::string> ProgramPath() const;

 private:
  const System& system_;
  Interface& agent_;
  Config config_;
  Host host_;
};

// Builds a service object on the process's init system and real machine. Errors:
// "Config.Name field is required." and "No service system detected.".
base::Result<std::shared_ptr<Service>> New(Interface& agent, Config config);
// The same on a given machine and init system (`system` null: detected on `host`).
base::Result<std::shared_ptr<Service>> New(Interface& agent, Config config, Host host, const System* system);

// Performs "start", "stop", "restart", "install" or "uninstall". Errors are
// "Failed to <verb> <service>: <cause>", the cause "Unknown action <verb>" for another verb.
base::Status Control(Service& s, std::string_view verb);

// The five verbs in the order of the usage line.
const std::vector<std::string>& ControlAction();

// Whether this process runs interactively, and the platform name of the process's init
// system (empty when none). Logged by the agent at start.
bool Interactive();
std::string Platform();

}  // namespace servicehost
