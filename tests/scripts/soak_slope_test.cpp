// The soak's memory verdict (scripts/soak-slope.awk) on a table of series: memory that levels
// off or only wobbles by pages passes, memory that keeps growing fails, warm-up is ignored.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Samples every 10 s from 0 to `seconds`, resident memory given by `rss(t)`.
Outcome Verdict(int seconds, const std::function<long(int)>& rss, const std::string& args = "") {
  char path[] = "/tmp/kvslope.XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream f(path);
    for (int t = 0; t <= seconds; t += 10) f << t << ' ' << rss(t) << ' ' << 12 << '\n';
  }
  const std::string cmd =
      std::string("awk ") + args + " -f " KELVANE_TEST_SOURCE_DIR "/scripts/soak-slope.awk " + path;
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  int st = p != nullptr ? ::pclose(p) : -1;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::remove(path);
  return r;
}

TEST(SoakSlope, GrowthThatContinuesFailsAndGrowthThatLevelsOffPasses) {
  struct Case {
    const char* name;
    int seconds;
    std::function<long(int)> rss;
    int status;
  };
  const Case cases[] = {
      {"flat", 1800, [](int) { return 27000L; }, 0},
      // A relaunch in flight every third sample: a thread stack's pages come and go.
      {"flat with page noise", 1800, [](int t) { return 27000L + (t % 30 == 0 ? 132 : 0); }, 0},
      // The agent: about 1 kB a second, never levelling off.
      {"steady growth", 1800, [](int t) { return 27000L + t; }, 1},
      // A slow leak, 512 kB an hour, still shows in a 30-minute run's last third.
      {"slow leak", 1800, [](int t) { return 27000L + t * 512 / 3600; }, 1},
      {"growth that levels off after ten minutes", 1800, [](int t) { return 27000L + std::min(t, 600); }, 0},
      {"growth only in the last third", 1800, [](int t) { return 27000L + std::max(0, t - 1300); }, 1},
      // Start-up allocations inside the first minute are not a trend.
      {"jump during warm-up", 600, [](int t) { return t < 60 ? 20000L : 27000L; }, 0},
      {"too short", 80, [](int) { return 27000L; }, 2},
  };
  for (const Case& c : cases) {
    Outcome r = Verdict(c.seconds, c.rss);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
  }
}

TEST(SoakSlope, ReportsTheSlopesAndTheFittedGrowth) {
  Outcome r = Verdict(1800, [](int t) { return 27000L + t; });
  EXPECT_EQ(r.out,
            "rss after warm-up: 175 samples over 1740 s, 27060 -> 28800 kB; slope 3600 kB/h, last third 3600 kB/h "
            "(fitted growth 580 kB)\n");
  // A limit above the growth lets it pass; another warm-up drops other samples.
  EXPECT_EQ(Verdict(1800, [](int t) { return 27000L + t; }, "-v limit=600").status, 0);
  r = Verdict(600, [](int t) { return 27000L + t; }, "-v warmup=300");
  EXPECT_EQ(r.out.rfind("rss after warm-up: 31 samples over 300 s, 27300 -> 27600 kB;", 0), 0u) << r.out;
}

}  // namespace
