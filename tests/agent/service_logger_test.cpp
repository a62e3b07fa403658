#include "agent/common/control/service_logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"

namespace control {
namespace {

namespace fs = std::filesystem;

class CaptureSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    return {};
  }
  bool Has(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class NoAgent : public servicehost::Interface {
  base::Status Start(servicehost::Service&) override { return {}; }
  base::Status Stop(servicehost::Service&) override { return {}; }
};

// One process-wide service logger exists, so the whole story runs as one test: a service
// without a system log, then one with it, then the system log going away.
TEST(InitServiceLogger, KeepsTheServiceLoggerAndLogsItsFailedWrites) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kv-svclog-{}", getpid());
  fs::create_directories(dir / "proc" / "1");
  std::ofstream(dir / "proc" / "1" / "cgroup") << "0::/init.scope\n";
  auto sink = std::make_shared<CaptureSink>();
  base::log::SetSink(sink);

  NoAgent agent;
  servicehost::Host host;
  host.init_root = dir.string();
  host.proc_root = (dir / "proc").string();
  host.parent_pid = [] { return 1; };  // started by the service manager: the system logger
  host.syslog_socket = (dir / "log.sock").string();
  servicehost::Config cfg{.Name = "Kelvane"};

  auto without = servicehost::New(agent, cfg, host, &servicehost::SystemV());
  ASSERT_TRUE(without.has_value());
  InitServiceLogger(**without);
  EXPECT_TRUE(sink->Has("failed to initialize service logger"));
  EXPECT_EQ(ServiceLogger(), nullptr);

  const int daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", host.syslog_socket.c_str());
  ASSERT_EQ(::bind(daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto with = servicehost::New(agent, cfg, host, &servicehost::SystemV());
  ASSERT_TRUE(with.has_value());
  InitServiceLogger(**with);
  ASSERT_NE(ServiceLogger(), nullptr);
  ServiceLoggerError("service exiting with err: boom");
  char buf[512];
  const ssize_t n = ::recv(daemon, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.starts_with("<3>")) << got;
  EXPECT_NE(got.find(" Kelvane["), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("]: service exiting with err: boom") || got.ends_with("]: service exiting with err: boom\n")) << got;

  // With the daemon gone the write fails; the failure reaches the agent's own log.
  ::close(daemon);
  fs::remove(host.syslog_socket);
  ServiceLoggerError("lost line");
  std::string queued;
  for (int i = 0; i < 2000 && queued.empty(); i++) {
    {
      std::lock_guard lk(sink->mu);
      if (sink->lines.size() >= 2) queued = sink->lines[1];
    }
    if (queued.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(queued.find(host.syslog_socket), std::string::npos) << queued;
  base::log::SetSink(nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace control
