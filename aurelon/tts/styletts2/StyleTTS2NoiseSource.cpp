#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "aurelon/shared/SplitMix64.h"
#include "platform/accelerate/Parallel.h"

namespace aurelon {
namespace {

constexpr std::uint64_t kZeroSeedReplacement = 0xDEADBEEFCAFEBABEULL;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kTwoPi = 6.283185307179586;

// One SplitMix64 step as a double in [0, 1) with 53 significant bits.
inline double uniform(std::uint64_t& state) {
    SplitMix64 step{state};
    const std::uint64_t z = step.next();
    state = step.state;
    // Below 2^53, so the signed conversion (one instruction) gives the same value as the unsigned one.
    return static_cast<double>(static_cast<std::int64_t>(z >> 11)) * 0x1p-53;
}

// Box-Muller from two uniforms, as the C library computes it.
inline float boxMuller(double u1, double u2) {
    // A zero uniform is clamped to the smallest normal: radius sqrt(1416.79...), angle 1.398e-307.
    const double radius = std::sqrt(-2.0 * std::log(u1 > 0.0 ? u1 : kSmallestNormal));
    const double angle = kTwoPi * (u2 > 0.0 ? u2 : kSmallestNormal);
    return static_cast<float>(radius * std::cos(angle));
}

inline float gaussian(std::uint64_t& state) {
    const double u1 = uniform(state);
    const double u2 = uniform(state);
    return boxMuller(u1, u2);
}

// Values drawn four at a time, the logarithm and cosine evaluated in vector lanes by series far more
// accurate than the single-precision result needs: where the value, give or take the error of both
// the series and the C library, could round to more than one float, it is taken from the C library
// after all. So every value is the bit the single-value path gives, about one in 400 of them the slow
// way.
#pragma GCC diagnostic ignored "-Wpsabi"
// A block is one vector of four doubles where the processor has one (AVX2): wider blocks, lowered to
// several, come out slower.
constexpr int kBlock = 4;
typedef double DoubleBlock __attribute__((vector_size(kBlock * sizeof(double))));
typedef std::int64_t IntBlock __attribute__((vector_size(kBlock * sizeof(std::int64_t))));
typedef float FloatBlock __attribute__((vector_size(kBlock * sizeof(float))));

struct HalfPi {
    double high, low;  // high has 33 significant bits, so high times a quadrant up to 4 is exact
};

const HalfPi& halfPi() {
    static const HalfPi split = [] {
        const long double exact = std::numbers::pi_v<long double> / 2;
        auto high = static_cast<double>(exact);
        std::uint64_t bits;
        std::memcpy(&bits, &high, sizeof bits);
        bits &= ~((std::uint64_t{1} << 20) - 1);
        std::memcpy(&high, &bits, sizeof bits);
        return HalfPi{high, static_cast<double>(exact - static_cast<long double>(high))};
    }();
    return split;
}

// ln u for normal positive u: u = m 2^e with m in [sqrt 1/2, sqrt 2), ln m = 2 atanh s, s = (m - 1) / (m +
// 1), |s| < 0.172, by its series to s^13 (the rest under 2e-12 relative).
inline void logarithm(const DoubleBlock& u, DoubleBlock& out) {
    IntBlock bits;
    std::memcpy(&bits, &u, sizeof bits);
    // The biased exponent as the low bits of 2^52 + it, a double without a conversion.
    IntBlock biased = (bits >> 52) | 0x4330000000000000LL;
    bits = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
    DoubleBlock m, exponent;
    std::memcpy(&m, &bits, sizeof m);
    std::memcpy(&exponent, &biased, sizeof exponent);
    const IntBlock above = m > 1.4142135623730951;  // all ones where true
    m = above ? m * 0.5 : m;
    exponent = exponent - (0x1p52 + 1023.0) + (above ? 1.0 : 0.0);
    const DoubleBlock s = (m - 1.0) / (m + 1.0);
    const DoubleBlock s2 = s * s;
    static constexpr double kOdd[] = {1.0 / 3, 1.0 / 5, 1.0 / 7, 1.0 / 9, 1.0 / 11, 1.0 / 13};
    DoubleBlock series = DoubleBlock{} + kOdd[5];
    for (int k = 4; k >= 0; --k) series = series * s2 + kOdd[k];
    const DoubleBlock lnM = 2.0 * s + 2.0 * s * (s2 * series);
    out = exponent * 0.6931471805599453 + lnM;
}

// cos a for 0 <= a < 2 pi: a less the nearest multiple q of pi / 2 (|r| <= pi / 4), then +-cos r or
// +-sin r by their series to r^12 and r^11 (the rest under 1e-11 relative).
inline void cosine(const DoubleBlock& a, const HalfPi& h, DoubleBlock& out) {
    static constexpr double kCos[] = {1.0,         -1.0 / 2,       1.0 / 24,       -1.0 / 720,
                                      1.0 / 40320, -1.0 / 3628800, 1.0 / 479001600};
    static constexpr double kSin[] = {1.0, -1.0 / 6, 1.0 / 120, -1.0 / 5040, 1.0 / 362880, -1.0 / 39916800};
    constexpr double kRound = 0x1.8p52;  // adding it rounds to a whole number, kept in the low bits
    const DoubleBlock shifted = a * (2.0 / std::numbers::pi) + kRound;
    const DoubleBlock q = shifted - kRound;
    IntBlock quadrant;
    std::memcpy(&quadrant, &shifted, sizeof quadrant);
    const DoubleBlock r = (a - q * h.high) - q * h.low;
    const DoubleBlock r2 = r * r;
    DoubleBlock c = DoubleBlock{} + kCos[6];
    for (int k = 5; k >= 0; --k) c = c * r2 + kCos[k];
    DoubleBlock sine = DoubleBlock{} + kSin[5];
    for (int k = 4; k >= 0; --k) sine = sine * r2 + kSin[k];
    sine *= r;
    // cos r in quadrant 0, -sin r in 1, -cos r in 2, sin r in 3.
    const IntBlock odd = (quadrant & 1) != 0;
    const IntBlock negate = ((quadrant + 1) & 2) != 0;
    const DoubleBlock value = odd ? sine : c;
    out = negate ? -value : value;
}

typedef std::uint64_t UintBlock __attribute__((vector_size(kBlock * sizeof(std::uint64_t))));

// The uniforms of the steps that leave the generator at `stepped`, in vector lanes: SplitMix64's
// mixing, then the top 53 bits as hi 2^26 + lo, each half made a double by placing it in the
// significand of 2^52 (exact, as the whole is below 2^53).
inline void uniforms(const UintBlock& stepped, DoubleBlock& out) {
    UintBlock z = stepped;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = (z ^ (z >> 31)) >> 11;
    const UintBlock highBits = (z >> 26) | 0x4330000000000000ULL;
    const UintBlock lowBits = (z & ((1ULL << 26) - 1)) | 0x4330000000000000ULL;
    DoubleBlock high, low;
    std::memcpy(&high, &highBits, sizeof high);
    std::memcpy(&low, &lowBits, sizeof low);
    out = ((high - 0x1p52) * 0x1p26 + (low - 0x1p52)) * 0x1p-53;
}

// Square roots of values known not to be negative, with no check for the C library's error number.
inline void roots(const DoubleBlock& x, DoubleBlock& out) {
#if defined(__x86_64__)
    for (int l = 0; l < kBlock; l += 2) {
        __m128d pair;
        std::memcpy(&pair, reinterpret_cast<const double*>(&x) + l, sizeof pair);
        pair = _mm_sqrt_pd(pair);
        std::memcpy(reinterpret_cast<double*>(&out) + l, &pair, sizeof pair);
    }
#else
    for (int l = 0; l < kBlock; ++l) out[l] = std::sqrt(x[l]);
#endif
}

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VOXTIL_NOISE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOXTIL_NOISE_CLONES
#endif

// `count` successive values of a generator at `state`; returns the state after them.
VOXTIL_NOISE_CLONES
std::uint64_t gaussians(std::uint64_t state, float* values, std::int64_t count) {
    const HalfPi& h = halfPi();
    std::int64_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        DoubleBlock u1, u2;
        // Each step from the block's start state, so the steps do not wait on one another.
        UintBlock steps = UintBlock{} + state;
        for (int l = 0; l < kBlock; ++l)
            steps[l] += static_cast<std::uint64_t>(2 * l + 1) * SplitMix64::goldenGamma;
        uniforms(steps, u1);
        uniforms(steps + SplitMix64::goldenGamma, u2);
        state += 2 * kBlock * SplitMix64::goldenGamma;
        DoubleBlock logU1, radius, cosU2;
        logarithm(u1, logU1);
        roots(-2.0 * logU1, radius);
        cosine(kTwoPi * u2, h, cosU2);
        const DoubleBlock value = radius * cosU2;
        // The series are within 1.2e-11 of the exact value, the C library within a few parts in 10^16;
        // near a zero of the cosine, where the angle's reduction counts, within 1e-16 of the radius.
        const DoubleBlock margin = (value < 0.0 ? -value : value) * 5e-11 + radius * 1e-16;
        const FloatBlock low = __builtin_convertvector(value - margin, FloatBlock);
        const FloatBlock high = __builtin_convertvector(value + margin, FloatBlock);
        const FloatBlock rounded = __builtin_convertvector(value, FloatBlock);
        const IntBlock sure = __builtin_convertvector(low == high, IntBlock) & (u1 > 0.0) & (u2 > 0.0);
        bool all = true;
        for (int l = 0; l < kBlock; ++l) all = all && sure[l] != 0;
        if (all) {
            std::memcpy(values + i, &rounded, sizeof rounded);
            continue;
        }
        for (int l = 0; l < kBlock; ++l)
            values[i + l] =
                low[l] == high[l] && u1[l] > 0.0 && u2[l] > 0.0 ? rounded[l] : boxMuller(u1[l], u2[l]);
    }
    for (; i < count; ++i) values[i] = gaussian(state);
    return state;
}

}  // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed)
    : state(seed == 0 ? kZeroSeedReplacement : seed) {}

float StyleTTS2NoiseSource::nextGaussian() {
    return gaussian(state);
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0)
        throw std::invalid_argument("noise count must not be negative, got " + std::to_string(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    fill(values);
    return values;
}

void StyleTTS2NoiseSource::fill(std::span<float> values) {
    // Value i takes steps 2i + 1 and 2i + 2, so bands of values start from state + 2i gammas without
    // drawing those before them: a long array is spread over the pool and comes out as one thread
    // would draw it.
    constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
    const std::uint64_t start = state;
    const auto count = static_cast<std::int64_t>(values.size());
    platform::accelerate::parallelFor(count, 64, [&](std::int64_t begin, std::int64_t end) {
        gaussians(start + 2 * static_cast<std::uint64_t>(begin) * kGamma, values.data() + begin, end - begin);
    });
    state = start + 2 * static_cast<std::uint64_t>(count) * kGamma;
}

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps < 2)
        throw std::invalid_argument("a Karras schedule needs at least 2 steps, got " +
                                    std::to_string(numSteps));
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace aurelon
