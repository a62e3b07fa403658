// kelvane-dev-controlplane: the development stand-in for the instance-agent service.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "devcontrolplane/server.h"

namespace {

constexpr std::string_view kUsage = R"(Usage: kelvane-dev-controlplane --public-key FILE [--port N]

A development stand-in for the instance-agent service. It listens with plain HTTP on
127.0.0.1 (the agent's development endpoint is http://127.0.0.1:19000), checks the signature
of every request against the development key, answers status reports
(PUT /20180530/instanceagent/plugin/{instanceId}) with 204 and prints one line per accepted
report to standard output. A request whose signature does not verify gets 401 with
{"code":"NotAuthenticated",...} and a "refused" line. The plugin list answers with an empty
list, a single plugin with 404.

Options:
  --public-key FILE  PEM file with the development public key, or with the development
                     private key (its public half is used). Environment:
                     KELVANE_DEV_CONTROLPLANE_PUBLIC_KEY.
  --port N           TCP port on 127.0.0.1 (default 19000; 0 picks a free port). Environment:
                     KELVANE_DEV_CONTROLPLANE_PORT.
  --help             This text.

Once listening it prints "listening on http://127.0.0.1:PORT". SIGINT or SIGTERM ends it.
)";

// Gives main its exit code for command-line and port mistakes, 2, while key and bind failures
// return 1, so a calling script can tell them apart.
int Usage(std::string_view error) {
  std::cerr << "kelvane-dev-controlplane: " << error << "\n\n" << kUsage;
  return 2;
}

// The whole text has to be the number: "80x" stops from_chars at the x, so p is not the end, and
// "65536" parses but is over the range. Empty text sets ec. Zero passes, since it asks for a free
// port.
std::optional<int> ParsePort(std::string_view s) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> key_file;
  std::optional<std::string> port_text;
  // The environment is read before the arguments, so a flag overwrites it. A variable set to empty
  // text counts as not set.
  if (const char* e = std::getenv(std::string(devcontrolplane::kPublicKeyEnv).c_str()); e != nullptr && *e != '\0') key_file = e;
  if (const char* e = std::getenv(std::string(devcontrolplane::kPortEnv).c_str()); e != nullptr && *e != '\0') port_text = e;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes both "--port=8080" and "--port 8080". The second form advances i through the reference
    // capture, so the loop does not read 8080 again as an argument of its own. A flag in last
    // place without a value gives nullopt.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.starts_with(std::string(name) + "=")) return std::string(a.substr(name.size() + 1));
      if (a == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (a == "--help" || a == "-h" || a == "-help") {
      std::cout << kUsage;
      return 0;
    }
    if (a.starts_with("--public-key") || a.starts_with("-public-key")) {
      auto v = value(a.starts_with("--") ? "--public-key" : "-public-key");
      if (!v) return Usage(fmt::format("{} needs a file", a));
      key_file = *v;
    } else if (a.starts_with("--port") || a.starts_with("-port")) {
      auto v = value(a.starts_with("--") ? "--port" : "-port");
      if (!v) return Usage(fmt::format("{} needs a number", a));
      port_text = *v;
    } else {
      return Usage(fmt::format("unknown argument {}", a));
    }
  }
  if (!key_file) return Usage("no development key: give --public-key FILE");

  devcontrolplane::Options options;
  if (port_text) {
    // Parsed after the loop, so a bad port in the environment does no harm when a flag replaces
    // it.
    auto port = ParsePort(*port_text);
    if (!port) return Usage(fmt::format("port {} is not a number from 0 to 65535", *port_text));
    options.port = *port;
  }
  auto pem = base::ReadRegularFile(*key_file, base::kMiB);
  if (!pem) {
    std::cerr << "kelvane-dev-controlplane: " << pem.error().message() << "\n";
    return 1;
  }
  auto pub = devcontrolplane::LoadPublicKeyPem(*pem);
  if (!pub) {
    std::cerr << "kelvane-dev-controlplane: " << key_file.value() << ": " << pub.error().message() << "\n";
    return 1;
  }
  options.public_key_pem = std::move(*pub);
  options.out = &std::cout;

  // Signals are taken by one thread; the server threads never see them.
  sigset_t set;
  // Threads inherit the mask of the thread that creates them, so the block has to come before any
  // thread starts. sigwait also needs the signals blocked, or their default action would end the
  // process first.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; now the write
  // just fails.
  signal(SIGPIPE, SIG_IGN);

  devcontrolplane::Server server(std::move(options));
  if (auto st = server.Bind(); !st) {
    std::cerr << "kelvane-dev-controlplane: " << st.error().message() << "\n";
    return 1;
  }
  // Printed after Bind because with port 0 the number is known only then. endl flushes, so a
  // script reading a pipe sees the line at once.
  std::cout << fmt::format("listening on http://127.0.0.1:{}", server.port()) << std::endl;
  // Stop is called from this thread because the main thread is blocked in Serve. The captured set
  // and server outlive the thread, as main joins it before returning.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  server.Serve();
  // Serve can also end on its own (socket error): wake the waiter so the process ends.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
