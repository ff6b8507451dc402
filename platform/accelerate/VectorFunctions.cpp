#include "platform/accelerate/VectorFunctions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorMath.h"

namespace platform::accelerate {

namespace {

// Rows up to this long are made in a local row and streamed out (layerNormRows).
constexpr std::size_t kStreamedRowFloats = 4096;

std::atomic<bool> narrowOnly{false};

Isa isa() {
    const Isa detected = vectorIsa();
    return detected == Isa::avx512 && narrowOnly.load(std::memory_order_relaxed) ? Isa::avx2 : detected;
}

enum class Function { exp, sigmoid, silu, tanh, half, gate };

float scalar(Function f, float x, float y) {
    switch (f) {
        case Function::exp:
            return std::exp(x);
        case Function::sigmoid:
            return 1.0f / (1.0f + std::exp(-x));
        case Function::silu:
            return x / (1.0f + std::exp(-x));
        case Function::tanh:
            return std::tanh(x);
        case Function::half:
            return halfBitsToFloat(floatToHalfBits(x));
        case Function::gate:
            return x / (1.0f + std::exp(-y));
    }
    return x;
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

VOXTIL_TARGET_AVX512 void apply512(Function f, const float* in, const float* second, float* out,
                                   std::size_t n) {
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512 x = _mm512_loadu_ps(in + k);
        __m512 y;
        switch (f) {
            case Function::exp:
                y = simd::exp(x);
                break;
            case Function::sigmoid:
                y = simd::sigmoid(x);
                break;
            case Function::silu:
                y = simd::silu(x);
                break;
            case Function::tanh:
                y = simd::tanh(x);
                break;
            case Function::half:
                y = simd::roundToHalf(x);
                break;
            case Function::gate:
                y = _mm512_mul_ps(x, simd::sigmoid(_mm512_loadu_ps(second + k)));
                break;
        }
        _mm512_storeu_ps(out + k, y);
    }
    if (k < n) {
        // The tail through the same vector code, masked, so every element gets the same formula.
        const auto mask = static_cast<__mmask16>((1u << (n - k)) - 1u);
        const __m512 x = _mm512_maskz_loadu_ps(mask, in + k);
        __m512 y;
        switch (f) {
            case Function::exp:
                y = simd::exp(x);
                break;
            case Function::sigmoid:
                y = simd::sigmoid(x);
                break;
            case Function::silu:
                y = simd::silu(x);
                break;
            case Function::tanh:
                y = simd::tanh(x);
                break;
            case Function::half:
                y = simd::roundToHalf(x);
                break;
            case Function::gate:
                y = _mm512_mul_ps(x, simd::sigmoid(_mm512_maskz_loadu_ps(mask, second + k)));
                break;
        }
        _mm512_mask_storeu_ps(out + k, mask, y);
    }
}

VOXTIL_TARGET_AVX2 __m256 apply256One(Function f, __m256 x, __m256 second) {
    switch (f) {
        case Function::exp:
            return simd::exp(x);
        case Function::sigmoid:
            return simd::sigmoid(x);
        case Function::silu:
            return simd::silu(x);
        case Function::tanh:
            return simd::tanh(x);
        case Function::half:
            return simd::roundToHalf(x);
        case Function::gate:
            return _mm256_mul_ps(x, simd::sigmoid(second));
    }
    return x;
}

VOXTIL_TARGET_AVX2 void apply256(Function f, const float* in, const float* second, float* out,
                                 std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 y = second ? _mm256_loadu_ps(second + k) : _mm256_setzero_ps();
        _mm256_storeu_ps(out + k, apply256One(f, _mm256_loadu_ps(in + k), y));
    }
    if (k < n) {
        alignas(32) float x[8] = {}, y[8] = {}, r[8];
        std::memcpy(x, in + k, (n - k) * sizeof(float));
        if (second) std::memcpy(y, second + k, (n - k) * sizeof(float));
        _mm256_store_ps(r, apply256One(f, _mm256_load_ps(x), _mm256_load_ps(y)));
        std::memcpy(out + k, r, (n - k) * sizeof(float));
    }
}

#pragma GCC diagnostic pop
#endif

// `f` over n values on the calling thread.
void applyHere(Function f, const float* in, const float* second, float* out, std::size_t n) {
    switch (isa()) {
#if defined(__x86_64__)
        case Isa::avx512:
            apply512(f, in, second, out, n);
            return;
        case Isa::avx2:
            apply256(f, in, second, out, n);
            return;
#endif
        default:
            for (std::size_t k = 0; k < n; ++k) out[k] = scalar(f, in[k], second ? second[k] : 0.0f);
    }
}

void apply(Function f, const float* in, const float* second, float* out, std::size_t n) {
    // About 30 operations per transcendental element, a few for rounding.
    const std::int64_t cost = f == Function::half ? 2 : 30;
    parallelFor(static_cast<std::int64_t>(n), cost, [&](std::int64_t begin, std::int64_t end) {
        const auto b = static_cast<std::size_t>(begin), count = static_cast<std::size_t>(end - begin);
        applyHere(f, in + b, second ? second + b : nullptr, out + b, count);
    });
}

// A row whose largest value is -infinity: zeros when it is masked out entirely (nothing but
// -infinity), not NaN; NaN throughout when it holds a NaN, which the largest value passed over, as
// any other row holding one gives.
inline void maskedRow(const float* in, float* out, std::size_t n) {
    const bool nan = std::any_of(in, in + n, [](float v) { return std::isnan(v); });
    std::fill_n(out, n, nan ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
VOXTIL_TARGET_AVX512 void softmaxRow512(const float* in, float* out, std::size_t n) {
    __m512 largest = _mm512_set1_ps(-INFINITY);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) largest = _mm512_max_ps(largest, _mm512_loadu_ps(in + k));
    float top = _mm512_reduce_max_ps(largest);
    for (; k < n; ++k) top = std::max(top, in[k]);
    if (std::isinf(top) && top < 0) {
        maskedRow(in, out, n);
        return;
    }
    const __m512 shift = _mm512_set1_ps(top);
    __m512 total = _mm512_setzero_ps();
    for (k = 0; k + 16 <= n; k += 16) {
        const __m512 e = simd::exp(_mm512_sub_ps(_mm512_loadu_ps(in + k), shift));
        _mm512_storeu_ps(out + k, e);
        total = _mm512_add_ps(total, e);
    }
    if (k < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - k)) - 1u);
        const __m512 e = simd::exp(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, in + k), shift));
        _mm512_mask_storeu_ps(out + k, mask, e);
        total = _mm512_add_ps(total, _mm512_maskz_mov_ps(mask, e));
    }
    const __m512 scale = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(total));
    for (k = 0; k + 16 <= n; k += 16)
        _mm512_storeu_ps(out + k, _mm512_mul_ps(_mm512_loadu_ps(out + k), scale));
    if (k < n) {
        const auto mask = static_cast<__mmask16>((1u << (n - k)) - 1u);
        _mm512_mask_storeu_ps(out + k, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, out + k), scale));
    }
}

// As softmaxRow512, eight values a vector; a tail of fewer than eight goes through a padded vector,
// so every value takes the same exponential.
VOXTIL_TARGET_AVX2 void softmaxRow256(const float* in, float* out, std::size_t n) {
    __m256 largest = _mm256_set1_ps(-INFINITY);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) largest = _mm256_max_ps(largest, _mm256_loadu_ps(in + k));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, largest);
    float top = *std::max_element(lanes, lanes + 8);
    for (; k < n; ++k) top = std::max(top, in[k]);
    if (std::isinf(top) && top < 0) {
        maskedRow(in, out, n);
        return;
    }
    const __m256 shift = _mm256_set1_ps(top);
    __m256 total = _mm256_setzero_ps();
    for (k = 0; k + 8 <= n; k += 8) {
        const __m256 e = simd::exp(_mm256_sub_ps(_mm256_loadu_ps(in + k), shift));
        _mm256_storeu_ps(out + k, e);
        total = _mm256_add_ps(total, e);
    }
    if (k < n) {
        alignas(32) float tail[8];
        std::fill_n(tail, 8, -INFINITY);  // exp(-inf - top) = 0 adds nothing to the total
        std::copy(in + k, in + n, tail);
        const __m256 e = simd::exp(_mm256_sub_ps(_mm256_load_ps(tail), shift));
        _mm256_store_ps(tail, e);
        std::copy(tail, tail + (n - k), out + k);
        total = _mm256_add_ps(total, e);
    }
    _mm256_store_ps(lanes, total);
    float sum = 0;
    for (float v : lanes) sum += v;
    const float factor = 1.0f / sum;
    const __m256 scale = _mm256_set1_ps(factor);
    for (k = 0; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, _mm256_mul_ps(_mm256_loadu_ps(out + k), scale));
    for (; k < n; ++k) out[k] *= factor;
}
#pragma GCC diagnostic pop
#endif

void softmaxRowScalar(const float* in, float* out, std::size_t n) {
    float top = -INFINITY;
    for (std::size_t k = 0; k < n; ++k) top = std::max(top, in[k]);
    if (std::isinf(top) && top < 0) {
        maskedRow(in, out, n);
        return;
    }
    float total = 0;
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = std::exp(in[k] - top);
        total += out[k];
    }
    const float scale = 1.0f / total;
    for (std::size_t k = 0; k < n; ++k) out[k] *= scale;
}

void softmaxRow(const float* in, float* out, std::size_t length, bool roundToHalf) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        softmaxRow512(in, out, length);
    } else if (isa() == Isa::avx2) {
        softmaxRow256(in, out, length);
    } else {
        softmaxRowScalar(in, out, length);
    }
#else
    softmaxRowScalar(in, out, length);
#endif
    if (roundToHalf) applyHere(Function::half, out, nullptr, out, length);
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// s + (x[0 ... 7] - m)^2, in double precision.
VOXTIL_INLINE_AVX512 __m512d addSquare512(__m512d s, const float* x, __m512d m) {
    const __m512d d = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x)), m);
    return _mm512_add_pd(s, _mm512_mul_pd(d, d));
}

// The sum and the sum of squared deviations of a row, in double precision, eight lanes at a time.
VOXTIL_TARGET_AVX512 void rowMoments512(const float* x, std::size_t n, double& mean, double& squares) {
    // Four sums per pass, so the adds of one pass do not wait on each other.
    __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd(), s2 = _mm512_setzero_pd(),
            s3 = _mm512_setzero_pd();
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm256_loadu_ps(x + k)));
        s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm256_loadu_ps(x + k + 8)));
        s2 = _mm512_add_pd(s2, _mm512_cvtps_pd(_mm256_loadu_ps(x + k + 16)));
        s3 = _mm512_add_pd(s3, _mm512_cvtps_pd(_mm256_loadu_ps(x + k + 24)));
    }
    for (; k + 8 <= n; k += 8) s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm256_loadu_ps(x + k)));
    double sum = _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(s0, s1), _mm512_add_pd(s2, s3)));
    for (; k < n; ++k) sum += x[k];
    mean = sum / static_cast<double>(n);
    const __m512d m = _mm512_set1_pd(mean);
    s0 = s1 = s2 = s3 = _mm512_setzero_pd();
    for (k = 0; k + 32 <= n; k += 32) {
        s0 = addSquare512(s0, x + k, m);
        s1 = addSquare512(s1, x + k + 8, m);
        s2 = addSquare512(s2, x + k + 16, m);
        s3 = addSquare512(s3, x + k + 24, m);
    }
    for (; k + 8 <= n; k += 8) s0 = addSquare512(s0, x + k, m);
    squares = _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(s0, s1), _mm512_add_pd(s2, s3)));
    for (; k < n; ++k) {
        const double d = x[k] - mean;
        squares += d * d;
    }
}

// out = in, whole vectors that land on their alignment with streaming stores.
VOXTIL_TARGET_AVX512 void copyStreaming512(const float* in, float* out, std::size_t n) {
    std::size_t k = 0;
    for (; k < n && reinterpret_cast<std::uintptr_t>(out + k) % 64 != 0; ++k) out[k] = in[k];
    for (; k + 16 <= n; k += 16) _mm512_stream_ps(out + k, _mm512_loadu_ps(in + k));
    for (; k < n; ++k) out[k] = in[k];
}

VOXTIL_TARGET_AVX2 void copyStreaming256(const float* in, float* out, std::size_t n) {
    std::size_t k = 0;
    for (; k < n && reinterpret_cast<std::uintptr_t>(out + k) % 32 != 0; ++k) out[k] = in[k];
    for (; k + 8 <= n; k += 8) _mm256_stream_ps(out + k, _mm256_loadu_ps(in + k));
    for (; k < n; ++k) out[k] = in[k];
}

// y = ((x - m) scale) gamma + beta with a multiply and an add apiece (no fused multiply-add), so
// the values equal the scalar loop's.
VOXTIL_TARGET_AVX512 void normalizeRow512(const float* x, float* y, std::size_t n, float m, float scale,
                                          const float* gamma, const float* beta) {
    const __m512 mv = _mm512_set1_ps(m), sv = _mm512_set1_ps(scale);
    for (std::size_t k = 0; k < n; k += 16) {
        const __mmask16 mask =
            n - k >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - k)) - 1u);
        // The rounding forms: the compiler does not contract them into fused multiply-adds.
        constexpr int kRound = _MM_FROUND_CUR_DIRECTION;
        __m512 v = _mm512_mul_round_ps(_mm512_sub_round_ps(_mm512_maskz_loadu_ps(mask, x + k), mv, kRound),
                                       sv, kRound);
        if (gamma) v = _mm512_mul_round_ps(v, _mm512_maskz_loadu_ps(mask, gamma + k), kRound);
        if (beta) v = _mm512_add_round_ps(v, _mm512_maskz_loadu_ps(mask, beta + k), kRound);
        _mm512_mask_storeu_ps(y + k, mask, v);
    }
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
// s + (x[0 ... 3] - m)^2, in double precision (a multiply, then an add).
VOXTIL_INLINE_AVX2 __m256d addSquare256(__m256d s, const float* x, __m256d m) {
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)), m);
    return _mm256_add_pd(s, _mm256_mul_pd(d, d));
}

VOXTIL_INLINE_AVX2 double sumOf256(__m256d s) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, s);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// rowMoments512 with AVX2: four lanes of double precision at a time, four sums per pass. Sums of a
// row's values in double precision are exact for rows of ordinary length and spread, so they agree
// with the other paths; the squares' last bits, where they differ, do not reach the single-precision
// scale.
VOXTIL_TARGET_AVX2 void rowMoments256(const float* x, std::size_t n, double& mean, double& squares) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(),
            s3 = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm_loadu_ps(x + k)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm_loadu_ps(x + k + 4)));
        s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm_loadu_ps(x + k + 8)));
        s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm_loadu_ps(x + k + 12)));
    }
    for (; k + 4 <= n; k += 4) s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm_loadu_ps(x + k)));
    double sum = sumOf256(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    for (; k < n; ++k) sum += x[k];
    mean = sum / static_cast<double>(n);
    const __m256d m = _mm256_set1_pd(mean);
    s0 = s1 = s2 = s3 = _mm256_setzero_pd();
    for (k = 0; k + 16 <= n; k += 16) {
        s0 = addSquare256(s0, x + k, m);
        s1 = addSquare256(s1, x + k + 4, m);
        s2 = addSquare256(s2, x + k + 8, m);
        s3 = addSquare256(s3, x + k + 12, m);
    }
    for (; k + 4 <= n; k += 4) s0 = addSquare256(s0, x + k, m);
    squares = sumOf256(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    for (; k < n; ++k) {
        const double d = x[k] - mean;
        squares += d * d;
    }
}

// normalizeRow512 with AVX2, the last few values as the scalar loop does them: a multiply and an add
// apiece, so the values equal the scalar loop's.
VOXTIL_TARGET_AVX2 void normalizeRow256(const float* x, float* y, std::size_t n, float m, float scale,
                                        const float* gamma, const float* beta) {
    const __m256 mv = _mm256_set1_ps(m), sv = _mm256_set1_ps(scale);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + k), mv), sv);
        if (gamma) v = _mm256_mul_ps(v, _mm256_loadu_ps(gamma + k));
        if (beta) v = _mm256_add_ps(v, _mm256_loadu_ps(beta + k));
        _mm256_storeu_ps(y + k, v);
    }
    for (; k < n; ++k) {
        float v = (x[k] - m) * scale;
        if (gamma) v *= gamma[k];
        if (beta) v += beta[k];
        y[k] = v;
    }
}
#endif

void layerNormRow(const float* x, float* y, std::size_t length, const float* gamma, const float* beta,
                  float epsilon, bool roundToHalf) {
    double mean = 0, squares = 0;
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        rowMoments512(x, length, mean, squares);
    } else if (isa() == Isa::avx2) {
        rowMoments256(x, length, mean, squares);
    } else
#endif
    {
        double sum = 0;
        for (std::size_t k = 0; k < length; ++k) sum += x[k];
        mean = sum / static_cast<double>(length);
        for (std::size_t k = 0; k < length; ++k) {
            const double d = x[k] - mean;
            squares += d * d;
        }
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(length) + epsilon));
    const float m = static_cast<float>(mean);
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        normalizeRow512(x, y, length, m, scale, gamma, beta);
        if (roundToHalf) applyHere(Function::half, y, nullptr, y, length);
        return;
    }
    if (isa() == Isa::avx2) {
        normalizeRow256(x, y, length, m, scale, gamma, beta);
        if (roundToHalf) applyHere(Function::half, y, nullptr, y, length);
        return;
    }
#endif
    // Separate multiplies and adds (no fused multiply-add), so every path gives the same values.
    if (gamma && beta) {
        for (std::size_t k = 0; k < length; ++k) {
            const float v = (x[k] - m) * scale;
            const float g = v * gamma[k];
            y[k] = g + beta[k];
        }
    } else {
        for (std::size_t k = 0; k < length; ++k) {
            float v = (x[k] - m) * scale;
            if (gamma) v *= gamma[k];
            if (beta) v += beta[k];
            y[k] = v;
        }
    }
    if (roundToHalf) applyHere(Function::half, y, nullptr, y, length);
}

}  // namespace

void softmaxRows(const float* in, float* out, std::size_t rows, std::size_t length, bool roundToHalf) {
    parallelFor(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length) * 30,
                [&](std::int64_t begin, std::int64_t end) {
                    for (auto r = static_cast<std::size_t>(begin); r < static_cast<std::size_t>(end); ++r)
                        softmaxRow(in + r * length, out + r * length, length, roundToHalf);
                });
}

void layerNormRowHere(const float* in, float* out, std::size_t length, const float* gamma, const float* beta,
                      float epsilon, bool roundToHalf) {
    layerNormRow(in, out, length, gamma, beta, epsilon, roundToHalf);
}

void copyStreamingHere(const float* in, float* out, std::size_t n) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        copyStreaming512(in, out, n);
        return;
    }
    if (isa() == Isa::avx2) {
        copyStreaming256(in, out, n);
        return;
    }
#endif
    if (n > 0) std::memcpy(out, in, n * sizeof(float));
}

void streamingFence() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

void layerNormRows(const float* in, float* out, std::size_t rows, std::size_t length, const float* gamma,
                   const float* beta, float epsilon, bool roundToHalf) {
    parallelFor(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length) * 4,
                [&](std::int64_t begin, std::int64_t end) {
                    // A band of a split writes each row in its caches first, then streams it out
                    // (see copyStreamingHere): the next op reads the rows on other threads. On eight
                    // threads the encoder's 188 rows of 1024 took three quarters of their one-thread
                    // time; writing a band's 96 KB over lines eight threads had read took 48-72 us,
                    // 3 us over lines only the writer had.
                    const bool stream =
                        static_cast<std::size_t>(end - begin) < rows && length <= kStreamedRowFloats;
                    float local[kStreamedRowFloats];
                    for (auto r = static_cast<std::size_t>(begin); r < static_cast<std::size_t>(end); ++r) {
                        float* row = stream ? local : out + r * length;
                        layerNormRow(in + r * length, row, length, gamma, beta, epsilon, roundToHalf);
                        if (stream) copyStreamingHere(local, out + r * length, length);
                    }
                    if (stream) streamingFence();
                });
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
VOXTIL_TARGET_AVX512 void sumAndScale512(const float* x, const float* addend, bool scaled, float scale,
                                         bool roundToHalf, float* out, std::size_t n) {
    const __m512 factor = _mm512_set1_ps(scale);
    for (std::size_t k = 0; k < n; k += 16) {
        const __mmask16 mask =
            n - k >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - k)) - 1u);
        __m512 v = _mm512_maskz_loadu_ps(mask, x + k);
        if (addend) {
            v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, addend + k));
            if (roundToHalf) v = simd::roundToHalf(v);
        }
        if (scaled) {
            v = _mm512_mul_ps(v, factor);
            if (roundToHalf) v = simd::roundToHalf(v);
        }
        _mm512_mask_storeu_ps(out + k, mask, v);
    }
}

VOXTIL_TARGET_AVX512 void gather512(const std::int32_t* table, const float* in, float fill, float* out,
                                    std::size_t count, std::int32_t offset) {
    const __m512 fills = _mm512_set1_ps(fill);
    const __m512i steps = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i shift = _mm512_set1_epi32(offset);
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m512i index = _mm512_loadu_si512(table + k);
        // Tables of shifts and slices are mostly runs of consecutive positions: sixteen of those are
        // one load, many times cheaper than a gather.
        const __m512i run = _mm512_add_epi32(_mm512_set1_epi32(table[k]), steps);
        if (table[k] >= 0 && _mm512_cmpeq_epi32_mask(index, run) == 0xFFFF) {
            _mm512_storeu_ps(out + k, _mm512_loadu_ps(in + (std::int64_t{table[k]} + offset)));
            continue;
        }
        const __mmask16 inside = _mm512_cmpge_epi32_mask(index, _mm512_setzero_si512());
        _mm512_storeu_ps(out + k,
                         _mm512_mask_i32gather_ps(fills, inside, _mm512_add_epi32(index, shift), in, 4));
    }
    for (; k < count; ++k) out[k] = table[k] < 0 ? fill : in[std::int64_t{table[k]} + offset];
}

// Sixteen outputs at a time: each tap adds its products to the outputs whose input lies inside,
// read with a masked load (nothing outside the input is read).
VOXTIL_TARGET_AVX512 void depthwise1d512(const float* in, std::int64_t inLength, const float* kernel,
                                         std::int64_t taps, std::int64_t dilation, std::int64_t padBegin,
                                         float* out, std::int64_t outLength) {
    constexpr int kRound = _MM_FROUND_CUR_DIRECTION;
    constexpr std::int64_t kBlock = 8;  // vectors of outputs kept in registers across the taps
    for (std::int64_t o0 = 0; o0 < outLength; o0 += 16 * kBlock) {
        __m512 sums[kBlock];
        for (auto& v : sums) v = _mm512_setzero_ps();
        for (std::int64_t t = 0; t < taps; ++t) {
            const __m512 weight = _mm512_set1_ps(kernel[t]);
            const std::int64_t offset = t * dilation - padBegin;
#pragma GCC unroll 8
            for (std::int64_t v = 0; v < kBlock; ++v) {
                const std::int64_t o = o0 + 16 * v;
                if (o >= outLength) break;
                if (o + offset >= 0 && o + offset + 16 <= inLength && o + 16 <= outLength) {
                    // All sixteen inside (most of them): no mask to work out.
                    sums[v] = _mm512_add_round_ps(
                        sums[v], _mm512_mul_round_ps(_mm512_loadu_ps(in + o + offset), weight, kRound),
                        kRound);
                    continue;
                }
                // Lanes whose output exists and whose input position lies in [0, inLength).
                const std::int64_t from = std::max<std::int64_t>(0, -(o + offset));
                const std::int64_t to = std::min<std::int64_t>({16, outLength - o, inLength - (o + offset)});
                if (to <= from) continue;
                const __mmask16 lanes = static_cast<__mmask16>(((1u << to) - 1u) & ~((1u << from) - 1u));
                const __m512 x = _mm512_maskz_loadu_ps(lanes, in + o + offset);
                // The rounding forms keep the multiply and the add apart (no contraction).
                sums[v] = _mm512_mask_add_round_ps(sums[v], lanes, sums[v],
                                                   _mm512_mul_round_ps(x, weight, kRound), kRound);
            }
        }
        for (std::int64_t v = 0; v < kBlock && o0 + 16 * v < outLength; ++v) {
            const std::int64_t o = o0 + 16 * v;
            const auto count = static_cast<unsigned>(std::min<std::int64_t>(16, outLength - o));
            _mm512_mask_storeu_ps(out + o, static_cast<__mmask16>((1u << count) - 1u), sums[v]);
        }
    }
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
// As sumAndScale512, eight values a vector and the tail value by value.
VOXTIL_TARGET_AVX2 void sumAndScale256(const float* x, const float* addend, bool scaled, float scale,
                                       bool roundToHalf, float* out, std::size_t n) {
    const __m256 factor = _mm256_set1_ps(scale);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 v = _mm256_loadu_ps(x + k);
        if (addend) {
            v = _mm256_add_ps(v, _mm256_loadu_ps(addend + k));
            if (roundToHalf) v = simd::roundToHalf(v);
        }
        if (scaled) {
            v = _mm256_mul_ps(v, factor);
            if (roundToHalf) v = simd::roundToHalf(v);
        }
        _mm256_storeu_ps(out + k, v);
    }
    for (; k < n; ++k) {
        float v = x[k];
        if (addend) {
            v = v + addend[k];
            if (roundToHalf) v = halfBitsToFloat(floatToHalfBits(v));
        }
        if (scaled) {
            v = v * scale;
            if (roundToHalf) v = halfBitsToFloat(floatToHalfBits(v));
        }
        out[k] = v;
    }
}

// As gather512: eight consecutive positions are one load, others a masked gather.
VOXTIL_TARGET_AVX2 void gather256(const std::int32_t* table, const float* in, float fill, float* out,
                                  std::size_t count, std::int32_t offset) {
    const __m256 fills = _mm256_set1_ps(fill);
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i shift = _mm256_set1_epi32(offset);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + k));
        const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(table[k]), steps);
        if (table[k] >= 0 && _mm256_movemask_epi8(_mm256_cmpeq_epi32(index, run)) == -1) {
            _mm256_storeu_ps(out + k, _mm256_loadu_ps(in + (std::int64_t{table[k]} + offset)));
            continue;
        }
        const __m256i inside = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(-1));
        _mm256_storeu_ps(out + k, _mm256_mask_i32gather_ps(fills, in, _mm256_add_epi32(index, shift),
                                                           _mm256_castsi256_ps(inside), 4));
    }
    for (; k < count; ++k) out[k] = table[k] < 0 ? fill : in[std::int64_t{table[k]} + offset];
}
#endif

void sumAndScaleHere(const float* x, const float* addend, bool scaled, float scale, bool roundToHalf,
                     float* out, std::size_t n) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        sumAndScale512(x, addend, scaled, scale, roundToHalf, out, n);
        return;
    }
    if (isa() == Isa::avx2) {
        sumAndScale256(x, addend, scaled, scale, roundToHalf, out, n);
        return;
    }
#endif
    if (addend) {
        for (std::size_t k = 0; k < n; ++k) out[k] = x[k] + addend[k];
        if (roundToHalf) applyHere(Function::half, out, nullptr, out, n);
    } else if (out != x) {
        std::copy(x, x + n, out);
    }
    if (scaled) {
        for (std::size_t k = 0; k < n; ++k) out[k] = out[k] * scale;
        if (roundToHalf) applyHere(Function::half, out, nullptr, out, n);
    }
}

void gatherHere(const std::int32_t* table, const float* in, float fill, float* out, std::size_t count,
                std::int32_t offset) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        gather512(table, in, fill, out, count, offset);
        return;
    }
    if (isa() == Isa::avx2) {
        gather256(table, in, fill, out, count, offset);
        return;
    }
#endif
    for (std::size_t k = 0; k < count; ++k)
        out[k] = table[k] < 0 ? fill : in[std::int64_t{table[k]} + offset];
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Sixteen outputs at a time; with a stride of two, the even values of 32 read in two masked loads
// (nothing past the last value used is read) and picked out with one permutation.
VOXTIL_TARGET_AVX512 bool stridedMultiplyAdd512(const float* in, std::int64_t stride, float weight,
                                                float* out, std::int64_t count) {
    if (stride != 1 && stride != 2) return false;
    constexpr int kRound = _MM_FROUND_CUR_DIRECTION;
    const auto lanes = [](std::int64_t n) {
        return n >= 16 ? static_cast<__mmask16>(0xFFFF)
                       : static_cast<__mmask16>((1u << std::max<std::int64_t>(n, 0)) - 1u);
    };
    const __m512 w = _mm512_set1_ps(weight);
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (std::int64_t o = 0; o < count; o += 16) {
        const std::int64_t left = count - o;
        const __mmask16 outLanes = lanes(left);
        __m512 x;
        if (stride == 1) {
            x = _mm512_maskz_loadu_ps(outLanes, in + o);
        } else {
            const std::int64_t values = 2 * std::min<std::int64_t>(left, 16) - 1;  // read from in + 2 o
            x = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(lanes(values), in + 2 * o), evens,
                                       _mm512_maskz_loadu_ps(lanes(values - 16), in + 2 * o + 16));
        }
        const __m512 sum = _mm512_add_round_ps(_mm512_maskz_loadu_ps(outLanes, out + o),
                                               _mm512_mul_round_ps(x, w, kRound), kRound);
        _mm512_mask_storeu_ps(out + o, outLanes, sum);
    }
    return true;
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
// Lanes [0, n) of eight set, for the masked loads and stores of AVX2 (which read and write nothing
// outside them).
VOXTIL_INLINE_AVX2 __m256i firstLanes256(std::int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<std::int64_t>(n, 0, 8))),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// As depthwise1d512, eight outputs a vector; multiplies and adds apart, as the plain loop.
VOXTIL_TARGET_AVX2 void depthwise1d256(const float* in, std::int64_t inLength, const float* kernel,
                                       std::int64_t taps, std::int64_t dilation, std::int64_t padBegin,
                                       float* out, std::int64_t outLength) {
    constexpr std::int64_t kBlock = 8;  // vectors of outputs kept in registers across the taps
    for (std::int64_t o0 = 0; o0 < outLength; o0 += 8 * kBlock) {
        __m256 sums[kBlock];
        for (auto& v : sums) v = _mm256_setzero_ps();
        for (std::int64_t t = 0; t < taps; ++t) {
            const __m256 weight = _mm256_set1_ps(kernel[t]);
            const std::int64_t offset = t * dilation - padBegin;
#pragma GCC unroll 8
            for (std::int64_t v = 0; v < kBlock; ++v) {
                const std::int64_t o = o0 + 8 * v;
                if (o >= outLength) break;
                if (o + offset >= 0 && o + offset + 8 <= inLength && o + 8 <= outLength) {
                    sums[v] = _mm256_add_ps(sums[v], _mm256_mul_ps(_mm256_loadu_ps(in + o + offset), weight));
                    continue;
                }
                // Lanes whose output exists and whose input position lies in [0, inLength); the
                // others add a zero product, which leaves their sums as they are.
                const std::int64_t from = std::max<std::int64_t>(0, -(o + offset));
                const std::int64_t to = std::min<std::int64_t>({8, outLength - o, inLength - (o + offset)});
                if (to <= from) continue;
                const __m256i lanes = _mm256_andnot_si256(firstLanes256(from), firstLanes256(to));
                const __m256 x = _mm256_maskload_ps(in + o + offset, lanes);
                sums[v] = _mm256_blendv_ps(sums[v], _mm256_add_ps(sums[v], _mm256_mul_ps(x, weight)),
                                           _mm256_castsi256_ps(lanes));
            }
        }
        for (std::int64_t v = 0; v < kBlock && o0 + 8 * v < outLength; ++v) {
            const std::int64_t o = o0 + 8 * v;
            if (o + 8 <= outLength) {
                _mm256_storeu_ps(out + o, sums[v]);
            } else {
                _mm256_maskstore_ps(out + o, firstLanes256(outLength - o), sums[v]);
            }
        }
    }
}

// As stridedMultiplyAdd512, eight outputs at a time; with a stride of two the even values of
// sixteen are picked out with a shuffle and a permutation.
VOXTIL_TARGET_AVX2 bool stridedMultiplyAdd256(const float* in, std::int64_t stride, float weight, float* out,
                                              std::int64_t count) {
    if (stride != 1 && stride != 2) return false;
    const __m256 w = _mm256_set1_ps(weight);
    std::int64_t o = 0;
    // Whole vectors without masks (masked stores are slow on some processors); with a stride of two,
    // the sixteenth value read is one the next vector uses.
    for (; o + 8 < count || (stride == 1 && o + 8 == count); o += 8) {
        __m256 x;
        if (stride == 1) {
            x = _mm256_loadu_ps(in + o);
        } else {
            const __m256 evens = _mm256_shuffle_ps(_mm256_loadu_ps(in + 2 * o),
                                                   _mm256_loadu_ps(in + 2 * o + 8), _MM_SHUFFLE(2, 0, 2, 0));
            x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
        }
        _mm256_storeu_ps(out + o, _mm256_add_ps(_mm256_loadu_ps(out + o), _mm256_mul_ps(x, w)));
    }
    for (; o < count; o += 8) {
        const std::int64_t left = count - o;
        const __m256i outLanes = firstLanes256(left);
        __m256 x;
        if (stride == 1) {
            x = _mm256_maskload_ps(in + o, outLanes);
        } else {
            const std::int64_t values = 2 * std::min<std::int64_t>(left, 8) - 1;  // read from in + 2 o
            const __m256 low = _mm256_maskload_ps(in + 2 * o, firstLanes256(values));
            const __m256 high = _mm256_maskload_ps(in + 2 * o + 8, firstLanes256(values - 8));
            // [0 2 8 10 | 4 6 12 14], then its 64-bit quarters in the order 0, 2, 1, 3.
            const __m256 evens = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
            x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
        }
        const __m256 sum = _mm256_add_ps(_mm256_maskload_ps(out + o, outLanes), _mm256_mul_ps(x, w));
        _mm256_maskstore_ps(out + o, outLanes, sum);
    }
    return true;
}
#endif

// The input rows output row oh reads (null outside the plane), for depthwisePlaneHere.
inline void planeRows(const float* plane, std::int64_t inRows, std::int64_t inWidth, std::int64_t rowStride,
                      std::int64_t rowDilation, std::int64_t rowPad, std::int64_t kernelRows, std::int64_t oh,
                      const float** rows) {
    for (std::int64_t r = 0; r < kernelRows; ++r) {
        const std::int64_t ih = oh * rowStride + r * rowDilation - rowPad;
        rows[r] = ih >= 0 && ih < inRows ? plane + ih * inWidth : nullptr;
    }
}

#if defined(__x86_64__)
// Lanes whose column lies in [0, width).
VOXTIL_INLINE_AVX2 __m256i columnsInside256(__m256i width, __m256i columns) {
    return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), columns),
                               _mm256_cmpgt_epi32(width, columns));
}

// `Stride` (1 or 2) times eight values of `row` from `start`, the even ones of sixteen with a stride
// of two: whole loads, all inside the row.
template <int Stride>
VOXTIL_INLINE_AVX2 __m256 rowVector256(const float* row, std::int64_t start) {
    if constexpr (Stride == 1) {
        return _mm256_loadu_ps(row + start);
    } else {
        const __m256 evens = _mm256_shuffle_ps(_mm256_loadu_ps(row + start), _mm256_loadu_ps(row + start + 8),
                                               _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

// Outputs [o0, o0 + 8 V) of depthwiseRow256 (the last vector perhaps partial), their sums in
// registers across the taps: the vector loop is unrolled on a constant count, or GCC keeps the sums
// on the stack and every tap waits on a store and a load. A vector whose inputs all lie inside the
// row (and, with a stride of two, the value after its last one) is loaded whole; one at an edge is
// loaded masked and keeps the sums of the lanes outside as they are.
template <int V, int Stride>
VOXTIL_TARGET_AVX2 void depthwiseBlock256(const float* const* rows, std::int64_t kernelRows,
                                          const float* kernel, std::int64_t kernelColumns,
                                          std::int64_t inWidth, std::int64_t dilation, std::int64_t padBegin,
                                          float* out, std::int64_t o0, std::int64_t outWidth) {
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i width = _mm256_set1_epi32(static_cast<int>(inWidth));
    __m256 sums[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) sums[v] = _mm256_setzero_ps();
    for (std::int64_t r = 0; r < kernelRows; ++r) {
        const float* row = rows[r];
        if (row == nullptr) continue;
        for (std::int64_t t = 0; t < kernelColumns; ++t) {
            const __m256 weight = _mm256_set1_ps(kernel[r * kernelColumns + t]);
            const std::int64_t offset = t * dilation - padBegin;
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) {
                const std::int64_t o = o0 + 8 * v;
                const std::int64_t start = o * Stride + offset;
                if (start >= 0 && start + 8 * Stride <= inWidth && o + 8 <= outWidth) {
                    sums[v] = _mm256_add_ps(sums[v], _mm256_mul_ps(rowVector256<Stride>(row, start), weight));
                    continue;
                }
                if (Stride == 2 && start >= 0 && start + 15 == inWidth && o + 8 <= outWidth) {
                    // Every value used lies inside the row; only the one after the last does not.
                    const __m256 evens = _mm256_shuffle_ps(
                        _mm256_loadu_ps(row + start), _mm256_maskload_ps(row + start + 8, firstLanes256(7)),
                        _MM_SHUFFLE(2, 0, 2, 0));
                    const __m256 x = _mm256_castpd_ps(
                        _mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
                    sums[v] = _mm256_add_ps(sums[v], _mm256_mul_ps(x, weight));
                    continue;
                }
                // At an edge: masked loads of the columns inside the row (the others read as zero,
                // and nothing outside the row is read), then only the lanes whose column lies inside
                // and whose output exists take the product.
                const __m256i first = _mm256_set1_epi32(static_cast<int>(start));
                const __m256i low = _mm256_add_epi32(first, steps);
                __m256 x;
                if constexpr (Stride == 1) {
                    x = _mm256_maskload_ps(row + start, columnsInside256(width, low));
                } else {
                    const __m256i high = _mm256_add_epi32(low, _mm256_set1_epi32(8));
                    const __m256 evens =
                        _mm256_shuffle_ps(_mm256_maskload_ps(row + start, columnsInside256(width, low)),
                                          _mm256_maskload_ps(row + start + 8, columnsInside256(width, high)),
                                          _MM_SHUFFLE(2, 0, 2, 0));
                    x = _mm256_castpd_ps(
                        _mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0)));
                }
                const __m256i columns =
                    _mm256_add_epi32(first, Stride == 1 ? steps : _mm256_add_epi32(steps, steps));
                const __m256i lanes = _mm256_and_si256(
                    columnsInside256(width, columns),
                    _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(outWidth - o)), steps));
                sums[v] = _mm256_blendv_ps(sums[v], _mm256_add_ps(sums[v], _mm256_mul_ps(x, weight)),
                                           _mm256_castsi256_ps(lanes));
            }
        }
    }
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        const std::int64_t o = o0 + 8 * v;
        if (o + 8 <= outWidth) {
            _mm256_storeu_ps(out + o, sums[v]);
        } else {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, sums[v]);
            std::copy(lanes, lanes + (outWidth - o), out + o);
        }
    }
}

// Eight outputs a vector, up to four vectors at a time held across the taps (depthwiseBlock256);
// its values are the plain loop's.
template <int Stride>
VOXTIL_TARGET_AVX2 void depthwiseRowStrided256(const float* const* rows, std::int64_t kernelRows,
                                               const float* kernel, std::int64_t kernelColumns,
                                               std::int64_t inWidth, std::int64_t dilation,
                                               std::int64_t padBegin, float* out, std::int64_t outWidth) {
    std::int64_t o0 = 0;
    for (; o0 + 24 < outWidth; o0 += 32)
        depthwiseBlock256<4, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
    const std::int64_t vectors = (outWidth - o0 + 7) / 8;
    if (vectors == 3)
        depthwiseBlock256<3, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
    else if (vectors == 2)
        depthwiseBlock256<2, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
    else if (vectors == 1)
        depthwiseBlock256<1, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
}

// Whether the vector forms take a row: a stride of one or two, and every column a tap may name (the
// widths, the kernel's reach and the padding, of either sign) fitting the lanes' 32 bits; else the
// plain loop takes it.
bool vectorRowFits(std::int64_t kernelColumns, std::int64_t inWidth, std::int64_t stride,
                   std::int64_t dilation, std::int64_t padBegin, std::int64_t outWidth) {
    if (stride != 1 && stride != 2) return false;
    constexpr std::int64_t kLimit = std::int64_t{1} << 28;
    return inWidth <= kLimit && outWidth <= kLimit && kernelColumns <= kLimit && dilation >= 0 &&
           dilation <= kLimit && (kernelColumns - 1) * dilation <= kLimit && padBegin <= kLimit &&
           padBegin >= -kLimit;
}

VOXTIL_TARGET_AVX2 void depthwiseRow256(const float* const* rows, std::int64_t kernelRows,
                                        const float* kernel, std::int64_t kernelColumns, std::int64_t inWidth,
                                        std::int64_t stride, std::int64_t dilation, std::int64_t padBegin,
                                        float* out, std::int64_t outWidth) {
    if (stride == 1)
        depthwiseRowStrided256<1>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin, out,
                                  outWidth);
    else
        depthwiseRowStrided256<2>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin, out,
                                  outWidth);
}

// GCC 12 reports the undefined vectors of the AVX-512 intrinsics' masked forms as maybe used
// uninitialised; they are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The same sixteen outputs a vector: `Stride` (1 or 2) times sixteen values of `row` from `start`,
// the even ones of thirty-two with a stride of two, loaded under `low` and `high` (the lanes of the
// first and second sixteen values that lie inside the row; the others read as zero).
template <int Stride>
VOXTIL_INLINE_AVX512 __m512 rowVector512(const float* row, std::int64_t start, __mmask16 low,
                                         __mmask16 high) {
    if constexpr (Stride == 1) {
        (void)high;
        return _mm512_maskz_loadu_ps(low, row + start);
    } else {
        const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        return _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(low, row + start), evens,
                                      _mm512_maskz_loadu_ps(high, row + start + 16));
    }
}

// Lanes (of sixteen) whose column, `first` plus `step` times the lane, lies in [0, width).
VOXTIL_INLINE_AVX512 __mmask16 columnsInside512(std::int64_t first, int step, std::int64_t width) {
    const __m512i columns = _mm512_add_epi32(
        _mm512_set1_epi32(static_cast<int>(first)),
        _mm512_mullo_epi32(_mm512_set1_epi32(step),
                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    return _mm512_cmpge_epi32_mask(columns, _mm512_setzero_si512()) &
           _mm512_cmplt_epi32_mask(columns, _mm512_set1_epi32(static_cast<int>(width)));
}

// Outputs [o0, o0 + 16 V) of depthwiseRow512, as depthwiseBlock256 takes eight: the sums in registers
// across the taps, a vector whose inputs all lie inside the row loaded whole, one at an edge loaded
// under a mask, its lanes outside the row or past the outputs keeping their sums as they are.
template <int V, int Stride>
VOXTIL_INLINE_AVX512 void depthwiseBlock512(const float* const* rows, std::int64_t kernelRows,
                                            const float* kernel, std::int64_t kernelColumns,
                                            std::int64_t inWidth, std::int64_t dilation,
                                            std::int64_t padBegin, float* out, std::int64_t o0,
                                            std::int64_t outWidth) {
    __m512 sums[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) sums[v] = _mm512_setzero_ps();
    for (std::int64_t r = 0; r < kernelRows; ++r) {
        const float* row = rows[r];
        if (row == nullptr) continue;
        for (std::int64_t t = 0; t < kernelColumns; ++t) {
            const __m512 weight = _mm512_set1_ps(kernel[r * kernelColumns + t]);
            const std::int64_t offset = t * dilation - padBegin;
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) {
                const std::int64_t o = o0 + 16 * v;
                const std::int64_t start = o * Stride + offset;
                if (start >= 0 && start + 16 * Stride <= inWidth && o + 16 <= outWidth) {
                    const __m512 x = rowVector512<Stride>(row, start, 0xFFFF, 0xFFFF);
                    sums[v] = _mm512_add_ps(sums[v], _mm512_mul_ps(x, weight));
                    continue;
                }
                const __mmask16 low = columnsInside512(start, 1, inWidth),
                                high = Stride == 2 ? columnsInside512(start + 16, 1, inWidth) : 0;
                const __mmask16 outputs = o + 16 <= outWidth
                                              ? static_cast<__mmask16>(0xFFFF)
                                              : static_cast<__mmask16>((1u << (outWidth - o)) - 1u);
                const __mmask16 lanes = columnsInside512(start, Stride, inWidth) & outputs;
                const __m512 x = rowVector512<Stride>(row, start, low, high);
                sums[v] = _mm512_mask_add_ps(sums[v], lanes, sums[v], _mm512_mul_ps(x, weight));
            }
        }
    }
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        const std::int64_t o = o0 + 16 * v;
        const __mmask16 outputs = o + 16 <= outWidth ? static_cast<__mmask16>(0xFFFF)
                                                     : static_cast<__mmask16>((1u << (outWidth - o)) - 1u);
        _mm512_mask_storeu_ps(out + o, outputs, sums[v]);
    }
}

// Sixteen outputs a vector, up to four vectors at a time held across the taps; the values are the
// plain loop's, as depthwiseRow256's are.
template <int Stride>
VOXTIL_INLINE_AVX512 void depthwiseRowStrided512(const float* const* rows, std::int64_t kernelRows,
                                                 const float* kernel, std::int64_t kernelColumns,
                                                 std::int64_t inWidth, std::int64_t dilation,
                                                 std::int64_t padBegin, float* out, std::int64_t outWidth) {
    std::int64_t o0 = 0;
    for (; o0 + 48 < outWidth; o0 += 64)
        depthwiseBlock512<4, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
    const std::int64_t vectors = (outWidth - o0 + 15) / 16;
    if (vectors == 3)
        depthwiseBlock512<3, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
    else if (vectors == 2)
        depthwiseBlock512<2, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
    else if (vectors == 1)
        depthwiseBlock512<1, Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                     out, o0, outWidth);
}

template <int Stride>
VOXTIL_TARGET_AVX512 void depthwisePlane512(const float* plane, std::int64_t inRows, std::int64_t inWidth,
                                            std::int64_t rowStride, std::int64_t rowDilation,
                                            std::int64_t rowPad, const float* kernel, std::int64_t kernelRows,
                                            std::int64_t kernelColumns, std::int64_t dilation,
                                            std::int64_t padBegin, float* out, std::int64_t outRows,
                                            std::int64_t outWidth) {
    const float* rows[16];
    for (std::int64_t oh = 0; oh < outRows; ++oh) {
        planeRows(plane, inRows, inWidth, rowStride, rowDilation, rowPad, kernelRows, oh, rows);
        depthwiseRowStrided512<Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                       out + oh * outWidth, outWidth);
    }
}

template <int Stride>
VOXTIL_TARGET_AVX2 void depthwisePlane256(const float* plane, std::int64_t inRows, std::int64_t inWidth,
                                          std::int64_t rowStride, std::int64_t rowDilation,
                                          std::int64_t rowPad, const float* kernel, std::int64_t kernelRows,
                                          std::int64_t kernelColumns, std::int64_t dilation,
                                          std::int64_t padBegin, float* out, std::int64_t outRows,
                                          std::int64_t outWidth) {
    const float* rows[16];
    for (std::int64_t oh = 0; oh < outRows; ++oh) {
        planeRows(plane, inRows, inWidth, rowStride, rowDilation, rowPad, kernelRows, oh, rows);
        depthwiseRowStrided256<Stride>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin,
                                       out + oh * outWidth, outWidth);
    }
}

VOXTIL_TARGET_AVX512 void depthwiseRow512(const float* const* rows, std::int64_t kernelRows,
                                          const float* kernel, std::int64_t kernelColumns,
                                          std::int64_t inWidth, std::int64_t stride, std::int64_t dilation,
                                          std::int64_t padBegin, float* out, std::int64_t outWidth) {
    if (stride == 1)
        depthwiseRowStrided512<1>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin, out,
                                  outWidth);
    else
        depthwiseRowStrided512<2>(rows, kernelRows, kernel, kernelColumns, inWidth, dilation, padBegin, out,
                                  outWidth);
}
#pragma GCC diagnostic pop
#endif

namespace {

// One output of tapRowsHere, the plain way.
inline float tapSum(const float* w, std::int64_t taps, const float* cols, std::int64_t ldCols, std::int64_t p,
                    const float* bias, bool relu) {
    float sum = 0.0f;
    for (std::int64_t t = 0; t < taps; ++t) {
        const float product = w[t] * cols[t * ldCols + p];
        sum = sum + product;
    }
    if (bias) sum = sum + *bias;
    return relu ? (sum > 0.0f ? sum : 0.0f) : sum;
}

#if defined(__x86_64__)
// Rows x V vectors of positions, their sums in registers across the taps (the loops unrolled, or GCC
// keeps the sums in memory): each tap's columns are loaded once for all the rows. max(v, 0) takes
// its second operand for NaN and for either zero, as the plain form's comparison gives.
template <int Rows, int V>
VOXTIL_TARGET_AVX2 inline void tapBlock256(const float* w, std::int64_t taps, const float* cols,
                                           std::int64_t ldCols, std::int64_t p, float* out,
                                           std::int64_t ldOut, const float* bias, bool relu) {
    __m256 sums[Rows][V];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) sums[r][v] = _mm256_setzero_ps();
    for (std::int64_t t = 0; t < taps; ++t) {
        __m256 weight[Rows];
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) weight[r] = _mm256_set1_ps(w[r * taps + t]);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            const __m256 x = _mm256_loadu_ps(cols + t * ldCols + p + 8 * v);
#pragma GCC unroll 8
            for (int r = 0; r < Rows; ++r)
                sums[r][v] = _mm256_add_ps(sums[r][v], _mm256_mul_ps(x, weight[r]));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        const __m256 b = bias ? _mm256_set1_ps(bias[r]) : _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            __m256 value = sums[r][v];
            if (bias) value = _mm256_add_ps(value, b);
            if (relu) value = _mm256_max_ps(value, _mm256_setzero_ps());
            _mm256_storeu_ps(out + r * ldOut + p + 8 * v, value);
        }
    }
}

// Eight positions a vector, 32 at a time where they reach; the last few positions one by one with the
// same arithmetic, so its values are the plain loop's.
template <int Rows>
VOXTIL_TARGET_AVX2 void tapRows256(const float* w, std::int64_t taps, const float* cols, std::int64_t ldCols,
                                   std::int64_t positions, float* out, std::int64_t ldOut, const float* bias,
                                   bool relu) {
    std::int64_t p = 0;
    for (; p + 32 <= positions; p += 32)
        tapBlock256<Rows, 4>(w, taps, cols, ldCols, p, out, ldOut, bias, relu);
    for (; p + 8 <= positions; p += 8) tapBlock256<Rows, 1>(w, taps, cols, ldCols, p, out, ldOut, bias, relu);
    for (; p < positions; ++p) {
        for (int r = 0; r < Rows; ++r)
            out[r * ldOut + p] = tapSum(w + r * taps, taps, cols, ldCols, p, bias ? bias + r : nullptr, relu);
    }
}

// GCC 12 reports the undefined vectors of the AVX-512 intrinsics' masked forms as maybe used
// uninitialised; they are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// tapBlock256 sixteen positions a vector, the last vector perhaps under a mask of `last` lanes.
template <int Rows, int V>
VOXTIL_TARGET_AVX512 inline void tapBlock512(const float* w, std::int64_t taps, const float* cols,
                                             std::int64_t ldCols, std::int64_t p, float* out,
                                             std::int64_t ldOut, const float* bias, bool relu,
                                             __mmask16 last) {
    __m512 sums[Rows][V];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) sums[r][v] = _mm512_setzero_ps();
    for (std::int64_t t = 0; t < taps; ++t) {
        __m512 weight[Rows];
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) weight[r] = _mm512_set1_ps(w[r * taps + t]);
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            const __mmask16 lanes = v == V - 1 ? last : static_cast<__mmask16>(0xFFFF);
            const __m512 x = _mm512_maskz_loadu_ps(lanes, cols + t * ldCols + p + 16 * v);
#pragma GCC unroll 8
            for (int r = 0; r < Rows; ++r)
                sums[r][v] = _mm512_add_ps(sums[r][v], _mm512_mul_ps(x, weight[r]));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        const __m512 b = bias ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            __m512 value = sums[r][v];
            if (bias) value = _mm512_add_ps(value, b);
            if (relu) value = _mm512_max_ps(value, _mm512_setzero_ps());
            _mm512_mask_storeu_ps(out + r * ldOut + p + 16 * v,
                                  v == V - 1 ? last : static_cast<__mmask16>(0xFFFF), value);
        }
    }
}

// Sixteen positions a vector, 64 at a time where they reach, the last few under a mask; the values
// are the plain loop's, as tapRows256's are.
template <int Rows>
VOXTIL_TARGET_AVX512 void tapRows512(const float* w, std::int64_t taps, const float* cols,
                                     std::int64_t ldCols, std::int64_t positions, float* out,
                                     std::int64_t ldOut, const float* bias, bool relu) {
    constexpr auto all = static_cast<__mmask16>(0xFFFF);
    std::int64_t p = 0;
    for (; p + 64 <= positions; p += 64)
        tapBlock512<Rows, 4>(w, taps, cols, ldCols, p, out, ldOut, bias, relu, all);
    for (; p + 16 <= positions; p += 16)
        tapBlock512<Rows, 1>(w, taps, cols, ldCols, p, out, ldOut, bias, relu, all);
    if (p < positions)
        tapBlock512<Rows, 1>(w, taps, cols, ldCols, p, out, ldOut, bias, relu,
                             static_cast<__mmask16>((1u << (positions - p)) - 1u));
}
#pragma GCC diagnostic pop
#endif

}  // namespace

void tapRowsHere(const float* w, std::int64_t taps, const float* cols, std::int64_t ldCols, std::int64_t rows,
                 std::int64_t positions, float* out, std::int64_t ldOut, const float* rowBias, bool relu) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        std::int64_t r = 0;
        for (; r + 2 <= rows; r += 2)
            tapRows512<2>(w + r * taps, taps, cols, ldCols, positions, out + r * ldOut, ldOut,
                          rowBias ? rowBias + r : nullptr, relu);
        if (r < rows)
            tapRows512<1>(w + r * taps, taps, cols, ldCols, positions, out + r * ldOut, ldOut,
                          rowBias ? rowBias + r : nullptr, relu);
        return;
    }
    if (isa() == Isa::avx2) {
        std::int64_t r = 0;
        for (; r + 2 <= rows; r += 2)
            tapRows256<2>(w + r * taps, taps, cols, ldCols, positions, out + r * ldOut, ldOut,
                          rowBias ? rowBias + r : nullptr, relu);
        if (r < rows)
            tapRows256<1>(w + r * taps, taps, cols, ldCols, positions, out + r * ldOut, ldOut,
                          rowBias ? rowBias + r : nullptr, relu);
        return;
    }
#endif
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t p = 0; p < positions; ++p)
            out[r * ldOut + p] =
                tapSum(w + r * taps, taps, cols, ldCols, p, rowBias ? rowBias + r : nullptr, relu);
    }
}

void depthwiseRowHere(const float* const* rows, std::int64_t kernelRows, const float* kernel,
                      std::int64_t kernelColumns, std::int64_t inWidth, std::int64_t stride,
                      std::int64_t dilation, std::int64_t padBegin, float* out, std::int64_t outWidth) {
#if defined(__x86_64__)
    if ((isa() == Isa::avx512 || isa() == Isa::avx2) &&
        vectorRowFits(kernelColumns, inWidth, stride, dilation, padBegin, outWidth)) {
        if (isa() == Isa::avx512) {
            depthwiseRow512(rows, kernelRows, kernel, kernelColumns, inWidth, stride, dilation, padBegin, out,
                            outWidth);
        } else {
            depthwiseRow256(rows, kernelRows, kernel, kernelColumns, inWidth, stride, dilation, padBegin, out,
                            outWidth);
        }
        return;
    }
#endif
    for (std::int64_t o = 0; o < outWidth; ++o) {
        float sum = 0.0f;
        for (std::int64_t r = 0; r < kernelRows; ++r) {
            if (rows[r] == nullptr) continue;
            for (std::int64_t t = 0; t < kernelColumns; ++t) {
                const std::int64_t column = o * stride + t * dilation - padBegin;
                if (column < 0 || column >= inWidth) continue;
                const float product = kernel[r * kernelColumns + t] * rows[r][column];
                sum = sum + product;
            }
        }
        out[o] = sum;
    }
}

void depthwisePlaneHere(const float* plane, std::int64_t inRows, std::int64_t inWidth, std::int64_t rowStride,
                        std::int64_t rowDilation, std::int64_t rowPad, const float* kernel,
                        std::int64_t kernelRows, std::int64_t kernelColumns, std::int64_t stride,
                        std::int64_t dilation, std::int64_t padBegin, float* out, std::int64_t outRows,
                        std::int64_t outWidth) {
#if defined(__x86_64__)
    if ((isa() == Isa::avx512 || isa() == Isa::avx2) && kernelRows <= 16 &&
        vectorRowFits(kernelColumns, inWidth, stride, dilation, padBegin, outWidth)) {
        const auto each = [&](auto plane512, auto plane256) {
            (isa() == Isa::avx512 ? plane512 : plane256)(plane, inRows, inWidth, rowStride, rowDilation,
                                                         rowPad, kernel, kernelRows, kernelColumns, dilation,
                                                         padBegin, out, outRows, outWidth);
        };
        if (stride == 1) {
            each(depthwisePlane512<1>, depthwisePlane256<1>);
        } else {
            each(depthwisePlane512<2>, depthwisePlane256<2>);
        }
        return;
    }
#endif
    std::vector<const float*> rows(static_cast<std::size_t>(std::max<std::int64_t>(kernelRows, 0)));
    for (std::int64_t oh = 0; oh < outRows; ++oh) {
        planeRows(plane, inRows, inWidth, rowStride, rowDilation, rowPad, kernelRows, oh, rows.data());
        depthwiseRowHere(rows.data(), kernelRows, kernel, kernelColumns, inWidth, stride, dilation, padBegin,
                         out + oh * outWidth, outWidth);
    }
}

void stridedMultiplyAddHere(const float* in, std::int64_t stride, float weight, float* out,
                            std::int64_t count) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512 && stridedMultiplyAdd512(in, stride, weight, out, count)) return;
    if (isa() == Isa::avx2 && stridedMultiplyAdd256(in, stride, weight, out, count)) return;
#endif
    for (std::int64_t o = 0; o < count; ++o) {
        const float product = weight * in[o * stride];
        out[o] += product;
    }
}

void depthwise1dHere(const float* in, std::int64_t inLength, const float* kernel, std::int64_t taps,
                     std::int64_t dilation, std::int64_t padBegin, float* out, std::int64_t outLength) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) {
        depthwise1d512(in, inLength, kernel, taps, dilation, padBegin, out, outLength);
        return;
    }
    if (isa() == Isa::avx2) {
        depthwise1d256(in, inLength, kernel, taps, dilation, padBegin, out, outLength);
        return;
    }
#endif
    std::fill_n(out, outLength, 0.0f);
    for (std::int64_t t = 0; t < taps; ++t) {
        const std::int64_t offset = t * dilation - padBegin;
        const std::int64_t first = std::clamp<std::int64_t>(-offset, 0, outLength);
        const std::int64_t last = std::clamp<std::int64_t>(inLength - offset, first, outLength);
        for (std::int64_t o = first; o < last; ++o) out[o] += kernel[t] * in[o + offset];
    }
}

bool useNarrowVectorsForTesting(bool narrow) {
    narrowOnly.store(narrow, std::memory_order_relaxed);
    return vectorIsa() != Isa::none;
}

void vexpFast(const float* in, float* out, std::size_t n) {
    apply(Function::exp, in, nullptr, out, n);
}

void vsigmoid(const float* in, float* out, std::size_t n) {
    apply(Function::sigmoid, in, nullptr, out, n);
}

void vsilu(const float* in, float* out, std::size_t n) {
    apply(Function::silu, in, nullptr, out, n);
}

void vtanh(const float* in, float* out, std::size_t n) {
    apply(Function::tanh, in, nullptr, out, n);
}

void vroundToHalf(float* values, std::size_t n) {
    apply(Function::half, values, nullptr, values, n);
}

void roundToHalfHere(float* values, std::size_t n) {
    applyHere(Function::half, values, nullptr, values, n);
}

void vgate(const float* a, const float* b, float* out, std::size_t n) {
    apply(Function::gate, a, b, out, n);
}

}  // namespace platform::accelerate
