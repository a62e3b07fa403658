// A replaceable source of pseudo-random numbers for jitter, back-offs and sleeps.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace base {

class Random {
 public:
  virtual ~Random() = default;
  virtual void Seed(uint64_t seed) = 0;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, n); n must be > 0.
  int64_t Int63n(int64_t n);
  // Uniform in [0, 1).
  double Float64();
};

// A thread-safe 64-bit Mersenne twister; the default source of the process.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  void Seed(uint64_t seed) override {
    std::lock_guard lk(mu_);
    gen_.seed(seed);
  }
  uint64_t Uint64() override {
    std::lock_guard lk(mu_);
    return gen_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

// The process-wide source, seeded from the real clock at first use.
Random& DefaultRandom();

}  // namespace base
