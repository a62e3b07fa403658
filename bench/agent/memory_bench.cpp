// Memory over many health-check passes: the real agent record, the real pass (local rules,
// desired state from a development metadata file, Status over gRPC, records, the status file,
// a status report attempt on every pass) over three copies of the example plugin, with the
// agent's rotating log file; each pass on a new thread, as the scheduler runs it. With a
// relaunch period K, every K-th pass is preceded by a SIGKILL of one plugin (in turn), so that
// pass relaunches it. Prints, at 100 passes, at each thousand and at the end, the resident
// memory and the allocator's figures: heap in use (what the program holds), heap held free
// (what the allocator keeps for reuse), arenas and threads. Growing in-use bytes are retained
// allocations; flat in-use with growing resident memory is the allocator. The resident memory
// is also split into the allocator's heaps, thread stacks and the rest (libraries, other
// mappings).
//
//   build/bench/agent_memory_bench [passes=10000] [relaunch_every=0] [trim=0] [dev=0] [lock_checks=0]
//
// trim=1 returns the allocator's free pages to the system (malloc_trim) at each figure first,
// to tell pages the allocator holds from pages the program uses; trim=2 does so after each
// relaunching pass instead, to weigh trimming after relaunches. dev=1 runs the passes as the
// agent's -dev runs do: reports are signed with the development key found under
// KELVANE_HOME_DIR and go to KELVANE_DEV_INSTANCE_AGENT_ENDPOINT (start
// build/bin/kelvane-dev-controlplane there, with a key and configuration made as
// scripts/demo.sh makes them), so each pass after a relaunch sends a report that is accepted.
// lock_checks=1 keeps the RPC library's lock-order graph, which the agent's entry turns off, to
// weigh what it costs. At the end it prints the growth of the resident memory (sampled every 10
// passes) after the warm-up (the first 1,000 passes, or a tenth of a shorter run) and over the
// last third of the run: from end to end, between medians, and fitted by least squares.
// The arena limit of the agent applies unless MALLOC_ARENA_MAX is set (MALLOC_ARENA_MAX=16
// gives glibc's default on two cores). KELVANE_BUILD_DIR points at the build folder (default
// build). Not a test: run by hand.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/common/logger/logger.h"
#include "agent/entry.h"
#include "cmd/kelvane/rpc_executors.h"
#include "pluginkit/rpc_runtime.h"
#include "base/settings.h"

namespace {

std::string BuildDir() {
  const char* d = std::getenv("KELVANE_BUILD_DIR");
  return d != nullptr ? d : "build";
}

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Resident kilobytes of the allocator's heaps (the main heap and the 64 MiB-aligned heaps of
// the other arenas), of thread stacks (8 MiB anonymous mappings) and of everything else.
struct ResidentSplit {
  long heap = 0, stacks = 0, other = 0;
};

ResidentSplit SplitResident() {
  ResidentSplit out;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long* cur = &out.other;
  while (std::getline(in, line)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    unsigned long offset = 0;
    char device[16] = {};
    unsigned long inode = 0;
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, device, &inode,
                    &name_at) >= 6 &&
        line.find(':') != std::string::npos && line.rfind("Rss:", 0) != 0 && std::isxdigit(line[0]) != 0 &&
        line.find('-') < line.find(' ')) {
      const std::string name = name_at > 0 && name_at <= static_cast<int>(line.size()) ? line.substr(name_at) : "";
      const unsigned long size = end - start;
      if (name == "[heap]" || (inode == 0 && name.empty() && start % (64UL << 20) == 0)) {
        cur = &out.heap;
      } else if (inode == 0 && name.empty() && size == (8UL << 20)) {
        cur = &out.stacks;
      } else {
        cur = &out.other;
      }
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) *cur += std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return out;
}

void PrintFigures(long passes, long relaunches, bool trim) {
  if (trim) ::malloc_trim(0);
  struct mallinfo2 mi = ::mallinfo2();
  const ResidentSplit split = SplitResident();
  std::printf("%8ld %10ld %8ld %10zu %10zu %7d %8ld %8ld %8ld %8ld\n", passes, relaunches, StatusField("VmRSS"),
              (mi.uordblks + mi.hblkhd) / 1024, mi.fordblks / 1024, agent::MallocArenas(), StatusField("Threads"), split.heap,
              split.stacks, split.other);
  std::fflush(stdout);
}

// Least-squares slope of resident kB against passes over samples [from, end).
double Slope(const std::vector<std::pair<long, long>>& s, std::size_t from) {
  const double n = static_cast<double>(s.size() - from);
  double mx = 0, my = 0;
  for (std::size_t i = from; i < s.size(); i++) {
    mx += static_cast<double>(s[i].first);
    my += static_cast<double>(s[i].second);
  }
  mx /= n;
  my /= n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = from; i < s.size(); i++) {
    const double dx = static_cast<double>(s[i].first) - mx;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(s[i].second) - my);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

// Median resident kB of samples [from, to).
long Median(const std::vector<std::pair<long, long>>& s, std::size_t from, std::size_t to) {
  std::vector<long> v;
  for (std::size_t i = from; i < to; i++) v.push_back(s[i].second);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Growth after the warm-up and over the last third, by endpoints, by the medians of the first
// and last tenth of each span (a sample taken while a relaunch or a new RPC thread is in flight
// moves an endpoint by hundreds of kilobytes, not a median) and by a least-squares fit.
void PrintGrowth(const std::vector<std::pair<long, long>>& s, long warmup) {
  std::size_t w = 0;
  while (w < s.size() && s[w].first < warmup) w++;
  if (s.size() < w + 30) return;
  const long span = s.back().first - s[w].first;
  std::size_t tail = w;
  while (tail < s.size() && (s[tail].first - s[w].first) * 3 < span * 2) tail++;
  long lo = s[tail].second, hi = s[tail].second;
  for (std::size_t i = tail; i < s.size(); i++) {
    lo = std::min(lo, s[i].second);
    hi = std::max(hi, s[i].second);
  }
  const std::size_t n = s.size();
  const std::size_t all_tenth = std::max<std::size_t>(1, (n - w) / 10);
  const std::size_t tail_tenth = std::max<std::size_t>(1, (n - tail) / 10);
  const double fitted = Slope(s, tail) * static_cast<double>(s.back().first - s[tail].first);
  std::printf("# after a warm-up of %ld passes: rss %ld -> %ld kB (%+ld kB over %ld passes; medians of the first and "
              "last tenth %ld -> %ld kB)\n",
              s[w].first, s[w].second, s.back().second, s.back().second - s[w].second, span,
              Median(s, w, w + all_tenth), Median(s, n - all_tenth, n));
  std::printf("# last third (passes %ld-%ld): fitted growth %+.0f kB; medians of its first and last tenth %ld -> %ld kB; "
              "samples within %ld kB\n",
              s[tail].first, s.back().first, fitted, Median(s, tail, tail + tail_tenth), Median(s, n - tail_tenth, n),
              hi - lo);
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent's entry does first (MALLOC_ARENA_MAX in the environment overrides it).
  agent::LimitMallocArenas();
  const long passes = argc > 1 ? std::atol(argv[1]) : 10000;
  const long every = argc > 2 ? std::atol(argv[2]) : 0;
  const int trim = argc > 3 ? std::atoi(argv[3]) : 0;
  const bool dev = argc > 4 && std::atoi(argv[4]) != 0;
  const bool lock_checks = argc > 5 && std::atoi(argv[5]) != 0;
  if (!lock_checks) pluginkit::StopLockOrderChecks();
  pluginkit::UseOneThreadEventEngine();  // as the agent's entry does
  kelvane::StopRpcExecutors();           // as the agent's main does

  char tmpl[] = "/tmp/kvmem.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  for (const char* sub : {"/log", "/reattach", "/markers", "/sockets"}) std::filesystem::create_directory(dir + sub);
  {
    std::ofstream md(dir + "/metadata.json");
    md << R"({"id": "instance.bench", "compartmentId": "compartment.bench", "availabilityDomain": "AD-1",
 "region": "dev", "agentConfig": {"monitoringDisabled": false, "managementDisabled": false,
 "allPluginsDisabled": false, "pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}})";
  }
  // As the soak runs the agent: nothing outside the scratch folder, reports without their
  // random delay, metadata lookups refused locally.
  ::setenv("KELVANE_REATTACH_DIR", (dir + "/reattach").c_str(), 1);
  ::setenv("KELVANE_IMAGE_MARKER_DIR", (dir + "/markers").c_str(), 1);
  ::setenv("KELVANE_SELFHEAL_PROGRAM", (dir + "/no-selfheal").c_str(), 1);
  ::setenv("KELVANE_STATUS_FILE", (dir + "/status.json").c_str(), 1);
  ::setenv("KELVANE_METADATA_URL", "http://127.0.0.1:1", 1);
  ::setenv("KELVANE_REPORT_DELAY_MAX", "0s", 1);
  ::setenv("TMPDIR", (dir + "/sockets").c_str(), 1);
  base::SetSettings(base::Settings::FromEnvironment());
  base::CommandLine cl = base::GetCommandLine();
  cl.metadata_config = dir + "/metadata.json";
  cl.dev = dev;
  base::SetCommandLine(cl);
  logger::SetupLogger(dir + "/log/agent.log", logger::LoggerOptions{.compliance_check = [] {}});

  agent::AgentConfig config;
  const std::vector<std::string> names = {"patchkeeper", "sample", "vitals"};
  for (const auto& name : names) {
    const std::string exe = dir + "/" + name;
    std::filesystem::copy_file(BuildDir() + "/bin/kelvane-example-plugin", exe);
    ::chmod(exe.c_str(), 0755);
    config.Plugins[name].Exec = exe;
  }
  agent::Agent::Options o;
  o.close_logger = [] {};
  o.report_delay_max = base::Clock::Duration::zero();
  auto a = agent::newAgent(config, o);
  auto executor = agent::NewPluginExecutor(a);

  std::printf("# %ld passes, %s%s%s\n", passes,
              every > 0 ? fmt::format("a relaunch every {} passes", every).c_str() : "no relaunches",
              dev ? ", reports accepted by the development stand-in" : "",
              lock_checks ? ", the RPC library's lock-order graph kept" : "");
  std::printf("%8s %10s %8s %10s %10s %7s %8s %8s %8s %8s\n", "passes", "relaunches", "rss_kb", "inuse_kb", "free_kb",
              "arenas", "threads", "heap_kb", "stack_kb", "other_kb");
  long relaunches = 0;
  std::size_t turn = 0;
  // (pass, resident kB), reserved whole so that the bench's own figures do not grow the heap.
  std::vector<std::pair<long, long>> samples;
  samples.reserve(static_cast<std::size_t>(passes / 10 + 1));
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 1; i <= passes; i++) {
    if (every > 0 && i > 1 && i % every == 0) {
      auto victim = a->GetPlugin(names[turn++ % names.size()]);
      if (victim && victim->Pid()) {
        ::kill(*victim->Pid(), SIGKILL);
        // The pass relaunches only a plugin whose exit the host client has seen.
        for (int w = 0; w < 10000 && !victim->Exited(); w++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        relaunches++;
      }
    }
    // Each pass on a thread of its own, as the scheduler runs each job run.
    std::thread([&] { executor->healthCheckPlugins(true); }).join();
    if (trim == 2 && every > 0 && i > 1 && i % every == 0) ::malloc_trim(0);
    if (i == 100 || i % 1000 == 0 || i == passes) PrintFigures(i, relaunches, trim == 1);
    if (i % 10 == 0) samples.emplace_back(i, StatusField("VmRSS"));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("# %.1f s, %.2f ms a pass\n", secs, secs * 1000 / static_cast<double>(passes));
  PrintGrowth(samples, std::min(1000L, std::max(100L, passes / 10)));
  a->StopSequence();
  std::filesystem::remove_all(dir);
  std::fflush(nullptr);
  std::_Exit(0);
}
