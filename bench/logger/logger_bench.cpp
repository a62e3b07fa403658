// Lines per second of the standard log into the rotating file, against plain write(2) calls
// of lines of the same length into a file, measured in the same run; prints their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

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

BENCHMARK(BM_StandardLogToRotatingFile)->MinTime(2.0);
BENCHMARK(BM_RawWrite)->MinTime(2.0);
BENCHMARK(BM_StandardLogFormattingOnly)->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double log = reporter.rates["BM_StandardLogToRotatingFile/min_time:2.000"];
  const double raw = reporter.rates["BM_RawWrite/min_time:2.000"];
  if (log > 0 && raw > 0) {
    std::printf("standard log: %.0f lines/s, raw write(2): %.0f lines/s, ratio %.2f (target >= 0.70)\n", log, raw,
                log / raw);
  }
  fs::remove_all(BenchDir());
  benchmark::Shutdown();
  return 0;
}
