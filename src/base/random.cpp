#include "base/random.h"

#include "base/clock.h"

namespace base {

int64_t Random::Int63n(int64_t n) {
  // Rejection sampling keeps the draw uniform for any n.
  const uint64_t un = static_cast<uint64_t>(n);
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un);
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return static_cast<int64_t>(v % un);
}

double Random::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

Random& DefaultRandom() {
  static SeededRandom r(static_cast<uint64_t>(RealClock().Now().time_since_epoch().count()));
  return r;
}

}  // namespace base
