// The one seeded generator of the simulator, the tools and the benches: splitmix64, whose
// numbers depend on nothing but the seed. The standard library's distributions differ
// between implementations, so every draw is computed here from the raw bits, and the same
// seed gives the same faults, catalogues and data sets on every machine. The development
// data set is made with it: a change here changes those bytes, which a test pins.
#pragma once

#include <cstdint>

namespace sim {

class SeededRandom {
  public:
    explicit SeededRandom(uint64_t seed = 1) : state_(seed) {}
    void Seed(uint64_t seed) { state_ = seed; }

    // The next 64 random bits.
    uint64_t Next() {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A byte: the top eight bits.
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }
    // A value in [low, high], both included (low <= high).
    uint32_t Between(uint32_t low, uint32_t high) {
        return low + static_cast<uint32_t>(Next() % (uint64_t{high} - low + 1));
    }
    // A fraction in [0, 1): 53 random bits.
    double Fraction() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // True with probability p: never for p <= 0, always for p >= 1, and then no draw.
    bool Chance(double p) {
        if (p <= 0) {
            return false;
        }
        if (p >= 1) {
            return true;
        }
        return Fraction() < p;
    }

  private:
    uint64_t state_;
};

} // namespace sim
