// Lines per second of the standard log into the rotating file, against plain write(2) calls
// of lines of the same length into a file, measured in the same run; prints their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/logger/rotating_writer.h"
#include "base/log.h"

namespace {

namespace fs = std::filesystem;

const std::string kPayload = "plugin osms status running version 1.2.3 message all checks passed";

fs::path BenchDir() {
  fs::path d = fs::temp_directory_path() / fmt::format("kelvane-logbench-{}", ::getpid());
  fs::create_directories(d);
  return d;
}

void BM_StandardLogToRotatingFile(benchmark::State& state) {
  const fs::path dir = BenchDir() / "std";
  auto writer = std::make_shared<logger::RotatingWriter>(logger::RotatingOptions{.filename = (dir / "agent.log").string()});
  base::log::SetSink(writer);
  base::log::SetLongPrefix(true);
  int64_t i = 0;
  for (auto _ : state) base::Logf("line {} {}", ++i, kPayload);
  state.SetItemsProcessed(state.iterations());
  base::log::SetSink(nullptr);
  writer->WaitForBackground();
  fs::remove_all(dir);
}

// The standard log's own cost: the same lines into a sink that drops them.
class DropSink : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

void BM_StandardLogFormattingOnly(benchmark::State& state) {
  base::log::SetSink(std::make_shared<DropSink>());
  base::log::SetLongPrefix(true);
  int64_t i = 0;
  for (auto _ : state) base::Logf("line {} {}", ++i, kPayload);
  state.SetItemsProcessed(state.iterations());
  base::log::SetSink(nullptr);
}

// The standard log's own cost when each line follows a system call, as it does when lines go
// to a file: against BM_SyscallOnly, this shows what the kernel round trip does to the
// formatting that comes after it (caches and address translations refilled).
void BM_FormattingAfterSyscall(benchmark::State& state) {
  base::log::SetSink(std::make_shared<DropSink>());
  base::log::SetLongPrefix(true);
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::syscall(SYS_getppid));
    base::Logf("line {} {}", ++i, kPayload);
  }
  state.SetItemsProcessed(state.iterations());
  base::log::SetSink(nullptr);
}

void BM_SyscallOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWrite(benchmark::State& state) {
  const fs::path dir = BenchDir() / "raw";
  fs::create_directories(dir);
  const std::string path = (dir / "raw.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  // The same bytes a standard-log line has: long prefix, message, line break.
  std::string line = base::log::Prefix(std::chrono::system_clock::time_point{}, true, "logger_bench.cpp", 30) +
                     fmt::format("line {} {}\n", 1000000, kPayload);
  int64_t written = 0;
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
    written += static_cast<int64_t>(line.size());
    if (written > int64_t{5} * 1048576) {
      // Start a fresh file as the rotating one does, outside the timing: the baseline is
      // the write calls alone.
      state.PauseTiming();
      ::close(fd);
      ::unlink(path.c_str());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      written = 0;
      state.ResumeTiming();
      if (fd < 0) {
        state.SkipWithError("reopen failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (fd >= 0) ::close(fd);
  fs::remove_all(dir);
}

// The rotating file alone: ready-made lines of the same length, no formatting.
void BM_RotatingWriterOnly(benchmark::State& state) {
  const fs::path dir = BenchDir() / "rot";
  logger::RotatingWriter writer(logger::RotatingOptions{.filename = (dir / "agent.log").string(),
                                                        .compress = state.range(0) != 0});
  std::string line = base::log::Prefix(std::chrono::system_clock::time_point{}, true, "logger_bench.cpp", 30) +
                     fmt::format("line {} {}\n", 1000000, kPayload);
  for (auto _ : state) {
    if (!writer.Write(line)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  writer.WaitForBackground();
  fs::remove_all(dir);
}

BENCHMARK(BM_StandardLogToRotatingFile)->MinTime(1.0);
BENCHMARK(BM_RawWrite)->MinTime(1.0);
BENCHMARK(BM_StandardLogFormattingOnly)->MinTime(0.5);
BENCHMARK(BM_FormattingAfterSyscall)->MinTime(0.5);
BENCHMARK(BM_SyscallOnly)->MinTime(0.5);
BENCHMARK(BM_RotatingWriterOnly)->Arg(1)->Arg(0)->MinTime(1.0);

// The machine is shared and its load drifts within seconds, so one timing of each side gives
// ratios anywhere from 0.7 to 1.05. Each benchmark is repeated with the repetitions of all of
// them shuffled together, and the ratio is taken between the medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name) {
    auto& v = rates[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults that the command line can override (later flags win).
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7";
  std::string shuffle = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), shuffle.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double log = reporter.Median("BM_StandardLogToRotatingFile");
  const double raw = reporter.Median("BM_RawWrite");
  if (log > 0 && raw > 0) {
    std::printf("standard log: %.0f lines/s, raw write(2): %.0f lines/s (medians), ratio %.2f (target >= 0.90)\n", log,
                raw, log / raw);
  }
  fs::remove_all(BenchDir());
  benchmark::Shutdown();
  return 0;
}
