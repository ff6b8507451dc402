#include "platform/accelerate/VectorOps.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::accelerate {

void vmul(const float* __restrict a, const float* __restrict b, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void vsmul(const float* a, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

void vadd(const float* a, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void vsq(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * a[i];
}

void vsma(const float* __restrict a, float s, const float* __restrict b, float* __restrict out,
          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s + b[i];
}

void vsadd(const float* a, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + s;
}

void vfill(float value, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = value;
}

void vlog(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void vlog10(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log10(a[i]);
}

void vexp(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

void vsincos(const float* __restrict a, float* __restrict sine, float* __restrict cosine, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        sine[i] = std::sin(a[i]);
        cosine[i] = std::cos(a[i]);
    }
}

void vflt16(const std::int16_t* __restrict a, float scale, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(a[i]) * scale;
}

namespace {

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VOXTIL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VOXTIL_VECTOR_CLONES
#endif

// The largest value that is not NaN, or -infinity when there is none. A NaN loses every comparison,
// so it never enters a lane; eight independent lanes let the loop run on vector registers.
VOXTIL_VECTOR_CLONES float largestNumber(const float* a, std::size_t n) {
    constexpr float lowest = -std::numeric_limits<float>::infinity();
    float lanes[8] = {lowest, lowest, lowest, lowest, lowest, lowest, lowest, lowest};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) lanes[l] = a[i + l] > lanes[l] ? a[i + l] : lanes[l];
    float largest = lowest;
    for (const float lane : lanes) largest = lane > largest ? lane : largest;
    for (; i < n; ++i) largest = a[i] > largest ? a[i] : largest;
    return largest;
}

}  // namespace

std::pair<float, std::size_t> maxvi(const float* a, std::size_t n, std::size_t stride) {
    if (stride == 1 && n > 1) {
        // The first index of the largest number; every value NaN gives the first one.
        const float largest = largestNumber(a, n);
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] == largest) return {largest, i};
        return {a[0], 0};
    }
    std::size_t best = 0;
    float value = a[0];
    for (std::size_t i = 1; i < n; ++i) {
        const float v = a[i * stride];
        if (v > value || (std::isnan(value) && !std::isnan(v))) {
            value = v;
            best = i;
        }
    }
    return {value, best};
}

float maxmgv(const float* a, std::size_t n) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float m = std::fabs(a[i]);
        if (m > peak) peak = m;
    }
    return peak;
}

bool allFinite(const float* a, std::size_t n) {
    // Summing a * 0 stays 0 for finite values and turns NaN for infinities and NaNs; the loop
    // vectorises where an early exit would not.
    float probe = 0.0f;
    for (std::size_t i = 0; i < n; ++i) probe += a[i] * 0.0f;
    return probe == 0.0f;
}

namespace {

// Eight independent accumulators let the compiler keep the sum in vector registers without
// reassociating floating-point additions itself.
inline float laneSum(const float (&lanes)[8]) {
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

}  // namespace

float dotpr(const float* __restrict a, const float* __restrict b, std::size_t n) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
    for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += a[i] * b[i];
    return laneSum(lanes);
}

float svesq(const float* a, std::size_t n) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * a[i + k];
    for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += a[i] * a[i];
    return laneSum(lanes);
}

float sve(const float* a, std::size_t n) {
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k];
    for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += a[i];
    return laneSum(lanes);
}

float dotprSvesq(const float* a, const float* b, std::size_t n, float* squaresOfB) {
    // The same eight lanes as dotpr and svesq, spelled as two four-float vectors each: written as
    // plain loops over two lane arrays the compiler spills them to memory on every step.
    using Vector = float __attribute__((vector_size(16)));
    const auto load = [](const float* p) {
        Vector v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    Vector dotLow = {}, dotHigh = {}, squaresLow = {}, squaresHigh = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Vector bLow = load(b + i), bHigh = load(b + i + 4);
        dotLow += load(a + i) * bLow;
        dotHigh += load(a + i + 4) * bHigh;
        squaresLow += bLow * bLow;
        squaresHigh += bHigh * bHigh;
    }
    float dot[8], squares[8];
    std::memcpy(dot, &dotLow, sizeof dotLow);
    std::memcpy(dot + 4, &dotHigh, sizeof dotHigh);
    std::memcpy(squares, &squaresLow, sizeof squaresLow);
    std::memcpy(squares + 4, &squaresHigh, sizeof squaresHigh);
    for (std::size_t k = 0; i < n; ++i, ++k) {
        dot[k] += a[i] * b[i];
        squares[k] += b[i] * b[i];
    }
    *squaresOfB = laneSum(squares);
    return laneSum(dot);
}

}  // namespace platform::accelerate
