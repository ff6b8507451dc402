#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"

#include <bit>
#include <cmath>

#include "aurelon/shared/SplitMix64.h"
#include "platform/accelerate/Parallel.h"

namespace aurelon {
namespace {

constexpr std::uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ULL;
// What each SplitMix64 step adds to the state.
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
// Operations of one pair (two mixes, a logarithm, a square root, a sine and a cosine), for splitting.
constexpr std::int64_t kPairCost = 64;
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

// The state before pair p of a sequence at `state`: pair p's uniforms are steps 2p + 1 and 2p + 2.
std::uint64_t stateBeforePair(std::uint64_t state, std::size_t p) {
    return state + 2 * static_cast<std::uint64_t>(p) * kGamma;
}

}  // namespace

void BoxMullerNoiseSource::fillAt(std::uint64_t state, std::size_t offset, std::span<float> values) {
    if (values.empty()) return;
    // A local copy of the state keeps it in a register over the loop.
    std::uint64_t s = stateBeforePair(state, offset / 2);
    std::size_t i = 0;
    if (offset % 2 == 1) values[i++] = pair(s).sine;
    for (; i + 1 < values.size(); i += 2) {
        const Pair p = pair(s);
        values[i] = p.cosine;
        values[i + 1] = p.sine;
    }
    if (i < values.size()) values[i] = pair(s).cosine;
}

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
    // Whole pairs, in bands over the pool for a long fill.
    const std::size_t pairs = (values.size() - i) / 2;
    float* out = values.data() + i;
    platform::accelerate::parallelFor(static_cast<std::int64_t>(pairs), kPairCost,
                                      [&](std::int64_t begin, std::int64_t end) {
                                          const auto first = static_cast<std::size_t>(begin);
                                          fillAt(state, 2 * first,
                                                 std::span(out + 2 * first, 2 * static_cast<std::size_t>(end - begin)));
                                      });
    state = stateBeforePair(state, pairs);
    i += 2 * pairs;
    if (i < values.size()) values[i] = nextGaussian();
}

}  // namespace aurelon
