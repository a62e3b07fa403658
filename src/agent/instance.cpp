#include "agent/instance.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/identity.h"
#include "agent/common/logger/logger.h"
#include "agent/reattach.h"
#include "pluginkit/plugin.h"
#include "agent/whitelist.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/fileutil.h"
#include "base/outside.h"
#include "base/settings.h"
#include "pluginhost/client.h"
#include "pluginhost/peer.h"

namespace agent {
namespace {

// What a plugin launched through sudo needs to keep through the default env_reset.
constexpr std::string_view kSudoersHint =
    "Defaults:root env_keep += \"KELVANE_PLUGIN_COOKIE PLUGIN_MIN_PORT PLUGIN_MAX_PORT PLUGIN_PROTOCOL_VERSIONS TMPDIR\"";

// Clients of live handles, for orphan clean-up to leave alone.
std::mutex g_live_mu;
std::vector<std::weak_ptr<pluginhost::PluginHostClient>> g_live;  // guarded by g_live_mu

void RegisterLive(const std::shared_ptr<pluginhost::PluginHostClient>& client) {
  std::lock_guard lk(g_live_mu);
  std::erase_if(g_live, [](const auto& w) { return w.expired(); });
  g_live.push_back(client);
}

// The deadline of the plugin calls (KELVANE_PLUGIN_CALL_TIMEOUT). No call to a plugin waits
// without one: an empty, malformed, zero or negative value is logged and the default holds.
std::chrono::nanoseconds PluginCallTimeout() {
  const std::string& text = base::GetSettings().plugin_call_timeout;
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d || *d <= base::Duration::zero()) {
    base::Logf("ignoring plugin call timeout {}: {}, using {}", base::Quote(text),
               d ? "not positive" : d.error().message(), base::FormatDuration(kDefaultPluginCallTimeout));
    return kDefaultPluginCallTimeout;
  }
  return *d;
}

class pluginInstance final : public Plugin {
 public:
  pluginInstance(std::string name, PluginConfig config, std::shared_ptr<pluginhost::PluginHostClient> client,
                 std::shared_ptr<pluginkit::KelvanePlugin> plugin, std::unique_ptr<Executor> executor,
                 const PluginOptions& options, std::shared_ptr<limits::Tracker> limits)
      : name_(std::move(name)),
        config_(std::move(config)),
        client_(std::move(client)),
        plugin_(std::move(plugin)),
        executor_(std::move(executor)),
        clock_(options.clock),
        stopping_(options.stopping),
        limits_(std::move(limits)) {}

  const PluginConfig& Config() const override { return config_; }

  base::Result<bool> Start() override {
    if (stopping_()) return base::Fail(base::Errorf("skipping start plugin:[{}] as agent is stopping", name_));
    return plugin_->Start();
  }
  base::Result<bool> Stop() override { return plugin_->Stop(); }
  base::Result<pluginkit::PluginStatus> Status() override {
    // A plugin in a cgroup of its own also tells what its limits did to it.
    if (limits_) return limits_->Annotate(plugin_->Status(), client_->Exited());
    return plugin_->Status();
  }
  bool Exited() const override { return client_->Exited(); }
  void OnExit(std::function<void()> callback) override { client_->OnExit(std::move(callback)); }
  std::optional<int> Pid() const override {
    const pid_t pid = client_->Pid();
    return pid > 0 ? std::optional<int>(pid) : std::nullopt;
  }

  // The host client's kill sequence alone: Shutdown, a short grace, then SIGKILL.
  void KillClient() { client_->Kill(); }

  void Kill(base::Clock::Duration timeout, ExecSignal signal) override {
    if (auto st = executor_->Kill(signal); !st) base::Logf("Error killing the process: {}\n", st.error().message());
    waitForKill(name_, *this, *clock_, timeout, [this] { client_->Kill(); });
  }

 private:
  std::string name_;
  PluginConfig config_;
  std::shared_ptr<pluginhost::PluginHostClient> client_;
  std::shared_ptr<pluginkit::KelvanePlugin> plugin_;
  std::unique_ptr<Executor> executor_;
  base::Clock* clock_;
  std::function<bool()> stopping_;
  std::shared_ptr<limits::Tracker> limits_;
};

base::Status CheckExec(const std::string& name, const std::string& exec) {
  // sudo and systemd-run take the executable as an argument: one that begins with "-" would
  // be read as their option.
  if (exec.empty()) return base::Fail(base::Errorf("plugin:[{}] has no exec to run", name));
  if (exec.front() == '-') {
    return base::Fail(base::Errorf("plugin:[{}] exec {} begins with \"-\" and would be read as an option", name,
                                   base::Quote(exec)));
  }
  return {};
}

// The plugin's private runtime folder, its TMPDIR: <plugin_runtime_dir>/<name>, mode 0700, the
// plugin user's. A root agent mounts a small tmpfs of the plugin's own on it, so a plugin that
// fills its TMPDIR fills only its own. None (logged) when the folder cannot be made safely: the
// plugin then keeps the agent's TMPDIR.
std::optional<std::string> RuntimeFolder(const std::string& name, uid_t uid) {
  const base::Settings& settings = base::GetSettings();
  const std::string root = settings.plugin_runtime_dir;
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    base::Logf("plugin:[{}] has no private runtime folder: {}", name, why);
    return std::nullopt;
  };
  if (root.empty() || root.front() != '/') return fail(fmt::format("folder {} is not absolute", base::Quote(root)));
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) {
    std::filesystem::create_directories(root, ec);
    if (ec) return fail(base::SysError("mkdir", root, ec.value()).message());
    ::chmod(root.c_str(), 0755);
  }
  if (auto ok = CheckTrustedFolder(root); !ok) return fail(ok.error().message());
  const std::string folder = root + "/" + PluginFileName(name);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(base::SysError("mkdir", folder, errno).message());
  struct stat st {}, parent {};
  if (::lstat(folder.c_str(), &st) != 0 || ::stat(root.c_str(), &parent) != 0) {
    return fail(base::SysError("stat", folder, errno).message());
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", base::Quote(folder)));
  const bool mounted = st.st_dev != parent.st_dev;
  const std::string& size = settings.plugin_runtime_size;
  if (::geteuid() == 0 && !mounted && !size.empty() && size != "off") {
    const std::string opts = fmt::format("size={},nr_inodes=16k,mode=0700,uid={}", size, uid);
    if (::mount("kelvane-plugin", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      base::Logf("plugin:[{}] runtime folder {}: no tmpfs of its own: {}", name, folder,
                 base::SysError("mount", folder, errno).message());
    } else {
      return folder;
    }
  }
  // The folder is the plugin user's alone (a tmpfs already there keeps its mount options).
  if (!mounted && (::lchown(folder.c_str(), uid, static_cast<gid_t>(-1)) != 0 || ::chmod(folder.c_str(), 0700) != 0)) {
    return fail(base::SysError("chown", folder, errno).message());
  }
  return folder;
}

}  // namespace

base::Result<std::shared_ptr<Plugin>> NewPlugin(const std::string& name, const PluginConfig& config, bool reattach,
                                                const PluginOptions& in) {
  PluginOptions options = in;
  if (!options.stopping) options.stopping = IsAgentStopping;
  if (options.clock == nullptr) options.clock = &base::RealClock();
  if (options.stopping()) return base::Fail(base::Errorf("skipping creating plugin:[{}] as agent is stopping", name));
  if (auto ok = CheckExec(name, config.Exec); !ok) return base::Fail(ok.error());

  auto executor = std::make_unique<Executor>(config.Elevated, config.RunAs,
                                             options.executor_env ? *options.executor_env : ExecutorEnv::FromSettings());
  const pluginhost::Command& cmd = executor->command(config.Exec, config.Args);
  // The user the command runs the plugin as, as the launch form decides it.
  auto uid = PluginUid(executor->runsRoot(), executor->runsRoot() ? std::string() : executor->runsAs(), ::geteuid());
  if (!uid) return base::Fail(base::Errorf("plugin:[{}] runas {}: {}", name, base::Quote(config.RunAs), uid.error().message()));
  // A file that someone else could replace must not be run with root's rights.
  if (!reattach && *uid == 0) {
    if (auto ok = CheckRootExec(config.Exec); !ok) {
      return base::Fail(base::Errorf("plugin:[{}] exec {} {}; refusing to run it as root", name,
                                     base::Quote(config.Exec), ok.error().message()));
    }
  }
  const std::string proc_root = options.proc_root.empty() ? base::GetSettings().proc_root : options.proc_root;

  pluginhost::PluginHostConfig hc;
  hc.handshake = pluginkit::Handshake();
  hc.plugins = pluginkit::AgentPluginSet();
  hc.allowed_protocols = pluginkit::AllowedProtocols();
  hc.logger = options.plugin_logger ? options.plugin_logger(name) : logger::GetPluginLogger(name);
  hc.clock = options.clock;
  hc.proc_root = options.proc_root;
  hc.plugin_uid = *uid;

  // What the launch started, recorded while the child is unreaped.
  std::optional<ProcessRecord> launched;
  if (reattach) {
    // The launched process may be the plugin itself, or sudo (which keeps the agent's real uid).
    auto record = AdoptRecorded(name, {*uid, ::getuid(), ::geteuid()}, proc_root);
    if (!record) return base::Fail(record.error());
    hc.reattach = *record;
    base::Logf("reattach config found: {}", FormatReattachRecord(*record));
    base::Logf("reattaching plugin:[{}], elevated: {}, runas: {}, exe: {}", name, config.Elevated, config.RunAs,
               config.Exec);
  } else {
    base::Logf("creating plugin:[{}], elevated: {}, runas: {}, exe: {}", name, config.Elevated, config.RunAs,
               config.Exec);
    hc.command = cmd;
    if (auto folder = RuntimeFolder(name, *uid)) hc.command->env.push_back("TMPDIR=" + *folder);
    // Called only inside the Connect below (the one launch of this client), while these
    // locals live.
    hc.on_launched = [&](pid_t pid) {
      launched = RecordProcess(pid, proc_root);
      if (launched) RecordLaunch(name, *launched);
    };
  }
  // Resource limits: the launch goes through the plugin's own cgroup (a reattached process
  // stays in the one it was launched into).
  limits::Manager& manager = options.limits ? *options.limits : limits::Default();
  std::shared_ptr<limits::Tracker> tracker;
  if (!reattach) {
    limits::Launch launch = manager.Prepare(name, config.Limits, *hc.command);
    hc.command = std::move(launch.command);
    tracker = std::move(launch.tracker);
  }

  // Until the launch is recorded, a mark says it is under way (an agent killed in between
  // still leaves the next one a way to know the process).
  if (!reattach) RecordPendingLaunch(name, hc.command->Argv(), proc_root);
  auto client = std::make_shared<pluginhost::PluginHostClient>(std::move(hc));
  executor->setProcess(client);
  auto conn = client->Connect();
  if (!reattach && !launched) ForgetPendingLaunch(name);  // nothing was started
  if (!conn && !reattach) {
    // Nothing of a failed launch stays: its whole process group goes (a plugin under sudo,
    // or what it started before the handshake failed).
    (void)executor->Kill(ExecSignal::SigKillPGID);
  }
  if (conn) {
    if (reattach) tracker = manager.Adopt(name, config.Limits, client->Pid());
    else if (tracker) tracker->Bind(client->Pid());
    // The plugin's end ends its whole cgroup, helpers that left its process group included.
    if (tracker) client->OnExit([tracker] { tracker->Ended(); });
  }
  if (!conn) {
    if (!reattach && (config.Elevated || !config.RunAs.empty()) &&
        conn.error().message() == "plugin exited before we could connect") {
      base::Logf(
          "plugin:[{}] runs through sudo and exited before its handshake; if sudo resets the environment, keep the "
          "plugin's variables with the sudoers line: {}",
          name, kSudoersHint);
    }
    return base::Fail(conn.error());
  }
  auto plugin = client->Dispense(pluginkit::kAgentPluginKey);
  if (!plugin) return base::Fail(plugin.error());
  if (auto grpc_plugin = std::dynamic_pointer_cast<pluginkit::GRPCClient>(*plugin)) {
    grpc_plugin->SetCallTimeout(PluginCallTimeout());
  }

  const bool whitelisted = IsReattachWhitelisted(name);
  // A stop that began while the plugin was being launched has already copied the plugin
  // table: nobody would stop this process, unless it is meant to outlive the agent.
  const bool stopping = options.stopping();
  if (stopping && !whitelisted) {
    client->Kill();
    return base::Fail(base::Errorf("skipping creating plugin:[{}] as agent is stopping", name));
  }
  if (whitelisted) {
    if (auto record = client->ReattachConfig()) {
      // What proves the recorded pid is this process later: read at the launch while the child
      // was unreaped, or the record the reattach just proved.
      if (launched) {
        record->start_time = launched->start_time;
        record->uid = launched->uid;
      }
      saveReattachConfig(name, *record);
    }
  }
  if (stopping) return base::Fail(base::Errorf("skipping creating plugin:[{}] as agent is stopping", name));

  RegisterLive(client);
  return std::make_shared<pluginInstance>(name, config, client, *plugin, std::move(executor), options,
                                          std::move(tracker));
}

base::Result<std::shared_ptr<Plugin>> reattachPlugin(const std::string& name, const PluginConfig& config,
                                                     const PluginOptions& options) {
  auto p = NewPlugin(name, config, true, options);
  if (!p) base::Logf("error reattaching plugin[{}] {}", name, base::EscapeControls(p.error().message()));
  return p;
}

StartedPlugin startNewPlugin(const std::string& name, const PluginConfig& config, const PluginOptions& options) {
  auto p = NewPlugin(name, config, false, options);
  if (!p) {
    base::Logf("error creating plugin[{}] {}", name, base::EscapeControls(p.error().message()));
    return {nullptr, p.error()};
  }
  auto started = (*p)->Start();
  if (!started) {
    base::Logf("plugin:[{}] failed to start. err: {}", name, base::EscapeControls(started.error().message()));
    return {*p, started.error()};
  }
  if (!*started) {
    // Nobody keeps a handle on it: end the process now rather than leave it to a later
    // orphan clean-up.
    static_cast<pluginInstance&>(**p).KillClient();
    return {nullptr, base::Errorf("plugin:[{}] failed to start", name)};
  }
  return {*p, std::nullopt};
}

bool startPlugin(const std::string& name, Plugin& plugin) {
  base::Logf("starting plugin:[{}]", name);
  auto started = plugin.Start();
  if (!started || !*started) {
    base::Logf("plugin:[{}] failed to start. err: {}", name,
               started ? std::string("<nil>") : base::EscapeControls(started.error().message()));
    return false;
  }
  base::Logf("plugin:[{}] started.", name);
  return true;
}

bool stopPlugin(const std::string& name, Plugin& plugin) {
  base::Logf("stopping plugin:[{}]", name);
  auto stopped = plugin.Stop();
  if (!stopped || !*stopped) {
    base::Logf("plugin:[{}] failed to stop. Error: {}", name,
               stopped ? std::string("<nil>") : base::EscapeControls(stopped.error().message()));
    return false;
  }
  base::Logf("plugin:[{}] stopped.", name);
  return true;
}

void waitForKill(const std::string& name, Plugin& plugin, base::Clock& clock, base::Clock::Duration timeout,
                 const std::function<void()>& client_kill) {
  // The deadline counts from the call, before the exit callback is set up (a test that sees the
  // callback set up may move its clock at once).
  const base::Clock::MonoTime deadline = base::SaturatingAdd(clock.Monotonic(), timeout);
  // Shared with the exit callback, which may run after this wait has given up.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;  // guarded by mu
  };
  auto w = std::make_shared<Waiter>();
  plugin.OnExit([w] {
    std::lock_guard lk(w->mu);
    w->exited = true;
    w->cv.notify_all();
  });
  bool exited;
  {
    std::unique_lock lk(w->mu);
    exited = clock.WaitUntil(w->cv, lk, deadline, [&] { return w->exited || plugin.Exited(); });
  }
  if (exited) {
    base::Logf("Plugin {} process has exited.", name);
    return;
  }
  base::Logf("Plugin {} process is not cleaned up properly.", name);
  client_kill();
}

std::vector<pid_t> LivePluginPids() {
  std::vector<std::shared_ptr<pluginhost::PluginHostClient>> clients;
  {
    std::lock_guard lk(g_live_mu);
    for (const auto& w : g_live) {
      if (auto c = w.lock()) clients.push_back(std::move(c));
    }
  }
  std::vector<pid_t> pids;
  for (const auto& c : clients) {
    pid_t pid = c->Pid();
    if (pid > 0 && !c->Exited()) pids.push_back(pid);
  }
  return pids;
}

}  // namespace agent
