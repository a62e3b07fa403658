// A fake clock for a test whose agent may leave tasks behind (the scheduler's loop winding down
// after Stop, kill tasks): they may still read the clock after the test ends, so each clock
// lives as long as the program, held where the leak checker sees it is still in use.
#pragma once

#include <memory>
#include <vector>

#include "base/fake_clock.h"

namespace testing_support {

inline base::FakeClock& LastingFakeClock() {
  static auto* kept = new std::vector<std::unique_ptr<base::FakeClock>>();
  kept->push_back(std::make_unique<base::FakeClock>());
  return *kept->back();
}

}  // namespace testing_support
