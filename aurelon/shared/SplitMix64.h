#pragma once

#include <cstdint>

namespace aurelon {

// The SplitMix64 generator: the state starts as the seed unchanged and each step adds the golden
// gamma, then mixes. Seeded engines use it directly (a seed reproduces their draws) or to spread one
// seed over a larger state (SeededRNG).
struct SplitMix64 {
    std::uint64_t state = 0;

    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

}  // namespace aurelon
