#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"

#include <bit>
#include <cmath>

#include "aurelon/shared/SplitMix64.h"

namespace aurelon {
namespace {

constexpr std::uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ULL;
// 2 pi in float rounded toward zero (0x40C90FDA), one unit in the last place below the nearest float.
constexpr float kTwoPi = std::bit_cast<float>(std::uint32_t{0x40C90FDAu});
static_assert(kTwoPi == 6.283185f);

inline float uniform(std::uint64_t& state) {
    SplitMix64 step{state};
    // SplitMix64's final xor-shift by 31 leaves the top 24 bits as they were before it.
    const std::uint64_t z = step.next();
    state = step.state;
    return static_cast<float>((z >> 40) + 1) * 0x1p-24f;
}

struct Pair {
    float cosine;
    float sine;
};

inline Pair pair(std::uint64_t& state) {
    const float u1 = uniform(state);
    const float u2 = uniform(state);
    const float r = std::sqrt(std::log(u1) * -2.0f);
    const float theta = u2 * kTwoPi;
    return {r * std::cos(theta), r * std::sin(theta)};
}

}  // namespace

BoxMullerNoiseSource::BoxMullerNoiseSource(std::uint64_t seed)
    : state(seed == 0 ? kZeroSeedReplacement : seed) {}

float BoxMullerNoiseSource::nextUniform() {
    return uniform(state);
}

float BoxMullerNoiseSource::nextGaussian() {
    if (spare) {
        const float value = *spare;
        spare.reset();
        return value;
    }
    const Pair p = pair(state);
    spare = p.sine;
    return p.cosine;
}

void BoxMullerNoiseSource::fill(std::span<float> values) {
    std::size_t i = 0;
    if (!values.empty() && spare) values[i++] = nextGaussian();
    // A local copy of the state keeps it in a register over the loop.
    std::uint64_t s = state;
    for (; i + 1 < values.size(); i += 2) {
        const Pair p = pair(s);
        values[i] = p.cosine;
        values[i + 1] = p.sine;
    }
    state = s;
    if (i < values.size()) values[i] = nextGaussian();
}

}  // namespace aurelon
