#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "aurelon/shared/SplitMix64.h"

namespace aurelon {

// A small deterministic generator (xoshiro256**) for engines whose noise one seed must fix, e.g. a
// whole synthesis. The four state words are four SplitMix64 steps from the seed, which are never all
// zero. A value type: copying it copies the sequence; one owner draws from it at a time.
//
// Not KMeansClustering::SeededRNG, the diarizer's 64-bit linear congruential generator nested in that
// struct: the two only share a name, the nesting keeps them apart, and neither replaces the other.
//
// It is a uniform random bit generator, so the standard distributions accept it too.
struct SeededRNG {
    using result_type = std::uint64_t;

    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed) {
        SplitMix64 spread{seed};
        for (auto& word : state) word = spread.next();
    }

    std::uint64_t next() {
        auto& s = state;
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    // A value in 0 ..< upperBound (at least 1), uniform, from the low 32 bits of one or more draws
    // (multiply-and-reject: a draw is redrawn only when it falls in the biased low band).
    std::uint32_t next(std::uint32_t upperBound) {
        if (upperBound == 0) throw std::invalid_argument("SeededRNG bound must be at least 1");
        std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
        if (static_cast<std::uint32_t>(m) < upperBound) {
            const std::uint32_t threshold = (0u - upperBound) % upperBound;  // 2^32 mod upperBound
            while (static_cast<std::uint32_t>(m) < threshold)
                m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
        }
        return static_cast<std::uint32_t>(m >> 32);
    }

    // A float uniformly in the closed range [0, 1]: u / 2^24 for u drawn in 0 ... 2^24 (exact, so
    // 1.0 is reached).
    float unitFloat() { return static_cast<float>(next((1u << 24) + 1)) * 0x1p-24f; }

    result_type operator()() { return next(); }
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

}  // namespace aurelon
