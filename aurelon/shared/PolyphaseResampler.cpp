#include "aurelon/shared/PolyphaseResampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include "platform/accelerate/Isa.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/TargetRegion.h"

namespace aurelon {

namespace {

constexpr std::size_t kLanes = 16;
constexpr std::size_t kGroup = 4;  // outputs whose products are interleaved, each in its own lanes
constexpr std::size_t kMaxPhases = 1024;
constexpr double kMaxReduction = 64.0;    // source ÷ target: about 12,600 taps
constexpr double kPassbandEnd = 0.91;     // of the lower Nyquist frequency
constexpr double kStopbandBegin = 1.0;    // likewise
constexpr double kAttenuationDb = 135.0;  // stopband

// Outputs one call of the whole-number-ratio products computes together; the streams are padded for
// whole blocks.
constexpr std::size_t kBlock = 128;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// The modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The products, once per kernel family (platform/accelerate/Isa.h), so that a machine with wider
// vectors also runs, and tests, those of narrower ones. Each family keeps its own bits; within one,
// an output's bits never depend on the outputs computed beside it.
VOXTIL_TARGET_BEGIN("avx512f")
namespace wide {

constexpr std::size_t kVectorLanes = kLanes;
using Vector = Lanes;
#include "aurelon/shared/PolyphaseResamplerKernels.inc"

void load(Lanes& x, const float* p) {
    std::memcpy(&x, p, sizeof x);
}

// Output vectors of one pass over the taps: eight chains of products in flight, enough to keep two
// multiply-add units busy through their latency.
constexpr std::size_t kBlockVectors = kBlock / kLanes;

// For a whole-number ratio: out[t] = Σ_r Σ_q taps[r × tapCount + q] · streams[r × streamLength + t + q]
// for t < count, with the input split into its `down` interleaved streams. Sixteen consecutive
// outputs share each vector product, each output summing in its own lane in a fixed order, so an
// output's bits do not depend on the block it falls in. Taps are taken sixteen apart (q0, q0 + 16,
// …): the input vector of output vector v at tap q is that of vector v + 1 at tap q − 16, so each step
// loads one new vector for eight products. Each such run is summed apart and then added, which keeps
// the rounding of a few hundred products down to that of a few dozen. The streams hold
// ⌈count ÷ kBlock⌉ × kBlock + tapCount + kBlock values each.
void streamProducts(const float* taps, std::size_t down, std::size_t tapCount, const float* streams,
                    std::size_t streamLength, std::size_t count, float* out) {
    for (std::size_t t0 = 0; t0 < count; t0 += kBlock) {
        Lanes acc[kBlockVectors] = {};
        for (std::size_t r = 0; r < down; ++r) {
            const float* stream = streams + r * streamLength + t0;
            const float* h = taps + r * tapCount;
            for (std::size_t q0 = 0; q0 < std::min(kLanes, tapCount); ++q0) {
                Lanes run[kBlockVectors] = {};
                Lanes x[kBlockVectors];
                for (std::size_t v = 0; v < kBlockVectors; ++v) load(x[v], stream + q0 + v * kLanes);
                for (std::size_t q = q0; q < tapCount; q += kLanes) {
                    const float tap = h[q];
                    for (std::size_t v = 0; v < kBlockVectors; ++v) run[v] += tap * x[v];
                    for (std::size_t v = 0; v + 1 < kBlockVectors; ++v) x[v] = x[v + 1];
                    load(x[kBlockVectors - 1], stream + q + kBlock);
                }
                for (std::size_t v = 0; v < kBlockVectors; ++v) acc[v] += run[v];
            }
        }
        const std::size_t n = std::min(kBlock, count - t0);
        if (n == kBlock) {
            std::memcpy(out + t0, acc, sizeof acc);
        } else {
            float last[kBlock];
            std::memcpy(last, acc, sizeof acc);
            std::copy_n(last, n, out + t0);
        }
    }
}

}  // namespace wide
VOXTIL_TARGET_END()

// With sixteen registers of eight lanes (AVX2), or of four (plain code), sixteen-lane vectors
// shifted along the taps as above do not fit: the products spilled to memory and ran slower than a
// general converter. These keep only the running sums in registers and read the input vectors
// from the streams as the products need them (loads the processor takes beside the products).
VOXTIL_TARGET_BEGIN("avx2,fma")
namespace avx2 {
constexpr std::size_t kVectorLanes = 8;
using Vector = float __attribute__((vector_size(kVectorLanes * sizeof(float))));
#include "aurelon/shared/PolyphaseResamplerKernels.inc"
}  // namespace avx2
VOXTIL_TARGET_END()

namespace plain {
constexpr std::size_t kVectorLanes = 4;
using Vector = float __attribute__((vector_size(kVectorLanes * sizeof(float))));
#include "aurelon/shared/PolyphaseResamplerKernels.inc"
}  // namespace plain

void groupProducts(const float* const* taps, const float* const* windows, std::size_t stride, float* out) {
    namespace pa = platform::accelerate;
    if (pa::kernelsUse(pa::KernelFamily::avx512)) return wide::groupProducts(taps, windows, stride, out);
    if (pa::kernelsUse(pa::KernelFamily::avx2)) return avx2::groupProducts(taps, windows, stride, out);
    plain::groupProducts(taps, windows, stride, out);
}

void streamProducts(const float* taps, std::size_t down, std::size_t tapCount, const float* streams,
                    std::size_t streamLength, std::size_t count, float* out) {
    namespace pa = platform::accelerate;
    if (pa::kernelsUse(pa::KernelFamily::avx512))
        return wide::streamProducts(taps, down, tapCount, streams, streamLength, count, out);
    if (pa::kernelsUse(pa::KernelFamily::avx2))
        return avx2::streamProductsByLoads(taps, down, tapCount, streams, streamLength, count, out);
    plain::streamProductsByLoads(taps, down, tapCount, streams, streamLength, count, out);
}

struct Key {
    std::int64_t source, target;
    bool operator<(const Key& other) const {
        return std::pair(source, target) < std::pair(other.source, other.target);
    }
};

std::mutex registryMutex;
std::map<Key, std::shared_ptr<const PolyphaseResampler>>& registry() {
    static std::map<Key, std::shared_ptr<const PolyphaseResampler>> filters;
    return filters;
}

bool wholeRate(double rate) {
    return std::isfinite(rate) && rate >= 1.0 && rate < 2147483648.0 && rate == std::floor(rate);
}

}  // namespace

std::shared_ptr<const PolyphaseResampler> PolyphaseResampler::between(double sourceRate, double targetRate) {
    if (!wholeRate(sourceRate) || !wholeRate(targetRate)) return nullptr;
    const Key key{static_cast<std::int64_t>(sourceRate), static_cast<std::int64_t>(targetRate)};
    const std::int64_t common = std::gcd(key.source, key.target);
    const auto up = static_cast<std::size_t>(key.target / common);
    const auto down = static_cast<std::size_t>(key.source / common);
    if (up > kMaxPhases) return nullptr;
    // A steep reduction (a filter over tens of thousands of input samples) is left to the general
    // converter too.
    if (static_cast<double>(down) / static_cast<double>(up) > kMaxReduction) return nullptr;
    std::lock_guard lock(registryMutex);
    auto& made = registry()[key];
    // Designed under the lock: a second caller for the same pair waits for the first one's filter.
    if (!made) made = std::make_shared<const PolyphaseResampler>(up, down);
    return made;
}

PolyphaseResampler::PolyphaseResampler(std::size_t up, std::size_t down) : up_(up), down_(down) {
    // In input samples: the lower Nyquist frequency, the transition band and the cut-off between.
    const double nyquist = 0.5 * std::min(1.0, static_cast<double>(up) / static_cast<double>(down));
    const double transition = (kStopbandBegin - kPassbandEnd) * nyquist;
    const double cutoff = 0.5 * (kPassbandEnd + kStopbandBegin) * nyquist;
    // Kaiser's estimates of the length and window shape for the attenuation and transition.
    const double length = (kAttenuationDb - 7.95) / (2.285 * 2.0 * M_PI * transition) + 1.0;
    half_ = static_cast<std::size_t>(std::ceil(length / 2.0));
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const std::size_t span = 2 * half_;
    stride_ = (span + kLanes - 1) / kLanes * kLanes;
    taps_.assign(up_ * stride_, 0.0f);
    const double windowNorm = besselI0(beta);
    std::vector<double> phase(span);
    for (std::size_t p = 0; p < up_; ++p) {
        // Tap k reads input base − half + 1 + k, at distance τ = p / up + half − 1 − k from the position.
        const double fraction = static_cast<double>(p) / static_cast<double>(up_);
        double sum = 0.0;
        for (std::size_t k = 0; k < span; ++k) {
            const double tau = fraction + static_cast<double>(half_) - 1.0 - static_cast<double>(k);
            const double u = tau / static_cast<double>(half_);
            const double window = u * u < 1.0 ? besselI0(beta * std::sqrt(1.0 - u * u)) / windowNorm : 0.0;
            const double x = 2.0 * cutoff * tau;
            const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            phase[k] = 2.0 * cutoff * sinc * window;
            sum += phase[k];
        }
        // Each phase passes a constant unchanged.
        for (std::size_t k = 0; k < span; ++k) taps_[p * stride_ + k] = static_cast<float>(phase[k] / sum);
    }
    if (up_ == 1) {
        // The one phase again, tap k = q × down + r at r × streamTaps_ + q, for the interleaved streams.
        streamTaps_ = (span + down_ - 1) / down_;
        byStream_.assign(down_ * streamTaps_, 0.0f);
        for (std::size_t k = 0; k < span; ++k) byStream_[(k % down_) * streamTaps_ + k / down_] = taps_[k];
    }
}

std::size_t PolyphaseResampler::outputCount(std::size_t inputCount) const {
    const auto product = static_cast<unsigned __int128>(inputCount) * up_;
    return static_cast<std::size_t>((product + down_ - 1) / down_);
}

void PolyphaseResampler::resampleRange(std::span<const float> input, std::size_t first,
                                       std::span<float> out) const {
    if (up_ == 1) return decimateRange(input, first, out);
    const auto n = static_cast<std::int64_t>(input.size());
    const auto half = static_cast<std::int64_t>(half_);
    const auto stride = static_cast<std::int64_t>(stride_);
    // Windows that reach past either end are copied here with silence around them.
    std::vector<float> edges;
    const float* taps[kGroup];
    const float* windows[kGroup];
    float results[kGroup];
    std::size_t edgeSlot = 0;
    const auto window = [&](std::int64_t start) -> const float* {
        if (start >= 0 && start + stride <= n) return input.data() + start;
        if (edges.empty()) edges.resize(kGroup * stride_);
        float* copy = edges.data() + (edgeSlot++ % kGroup) * stride_;
        for (std::int64_t k = 0; k < stride; ++k) {
            const std::int64_t i = start + k;
            copy[k] = i >= 0 && i < n ? input[static_cast<std::size_t>(i)] : 0.0f;
        }
        return copy;
    };
    for (std::size_t j = 0; j < out.size(); j += kGroup) {
        const std::size_t count = std::min(kGroup, out.size() - j);
        edgeSlot = 0;
        for (std::size_t g = 0; g < kGroup; ++g) {
            // A short last group repeats its last output.
            const auto position = static_cast<unsigned __int128>(first + j + std::min(g, count - 1)) * down_;
            const auto base = static_cast<std::int64_t>(position / up_);
            const auto phase = static_cast<std::size_t>(position % up_);
            taps[g] = taps_.data() + phase * stride_;
            windows[g] = window(base - half + 1);
        }
        groupProducts(taps, windows, stride_, results);
        std::copy_n(results, count, out.data() + j);
    }
}

void PolyphaseResampler::decimateRange(std::span<const float> input, std::size_t first,
                                       std::span<float> out) const {
    if (out.empty()) return;
    const auto n = static_cast<std::int64_t>(input.size());
    const auto down = static_cast<std::int64_t>(down_);
    const std::size_t blocks = (out.size() + kBlock - 1) / kBlock;
    // The last step of the products loads one vector past the taps.
    const std::size_t length = blocks * kBlock + streamTaps_ + kBlock;
    // Stream r, value m: input sample origin + m × down + r, silence outside the input.
    const std::int64_t origin =
        static_cast<std::int64_t>(first) * down - static_cast<std::int64_t>(half_) + 1;
    std::vector<float> streams(down_ * length);
    for (std::size_t r = 0; r < down_; ++r) {
        float* stream = streams.data() + r * length;
        const std::int64_t start = origin + static_cast<std::int64_t>(r);
        // The values whose samples lie inside the input: m in [low, high).
        const std::int64_t low =
            std::clamp<std::int64_t>((-start + down - 1) / down, 0, static_cast<std::int64_t>(length));
        const std::int64_t high = std::clamp<std::int64_t>(n - start <= 0 ? 0 : (n - start + down - 1) / down,
                                                           low, static_cast<std::int64_t>(length));
        if (high <= low) continue;
        const float* from = input.data() + (start + low * down);
        if (down == 2) {
            // Halving, the common case, with a stride the compiler can see.
            for (std::int64_t m = low; m < high; ++m) stream[m] = from[(m - low) * 2];
        } else {
            for (std::int64_t m = low; m < high; ++m) stream[m] = from[(m - low) * down];
        }
    }
    streamProducts(byStream_.data(), down_, streamTaps_, streams.data(), length, out.size(), out.data());
}

std::vector<float> PolyphaseResampler::resample(std::span<const float> input, std::size_t limit) const {
    return resample(input, limit, [] {});
}

std::vector<float> PolyphaseResampler::resample(std::span<const float> input, std::size_t limit,
                                                const std::function<void()>& meanwhile) const {
    namespace pa = platform::accelerate;
    std::vector<float> out(std::min(limit, outputCount(input.size())));
    const auto count = static_cast<std::int64_t>(out.size());
    // Bands of whole blocks, from a counter every taker shares (as in pa::inBands); the state a late
    // helper may still read lives on the heap.
    struct Shared {
        const PolyphaseResampler* self = nullptr;
        std::span<const float> input;
        float* out = nullptr;
        std::int64_t bands = 1, count = 0;
        std::atomic<std::int64_t> next{0}, done{0};
        std::int64_t boundary(std::int64_t p) const {
            return p == bands ? count
                              : (count * p / bands) / static_cast<std::int64_t>(kBlock) *
                                    static_cast<std::int64_t>(kBlock);
        }
        void work() {
            for (std::int64_t p = next.fetch_add(1); p < bands; p = next.fetch_add(1)) {
                const std::int64_t begin = boundary(p), end = boundary(p + 1);
                if (end > begin) {
                    const pa::detail::InBand inside;
                    self->resampleRange(input, static_cast<std::size_t>(begin),
                                        std::span(out + begin, static_cast<std::size_t>(end - begin)));
                }
                done.fetch_add(1, std::memory_order_release);
            }
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->self = this;
    shared->input = input;
    shared->out = out.data();
    shared->count = count;
    shared->bands = pa::detail::inBand ? 1
                                       : pa::bandsFor(count * static_cast<std::int64_t>(stride_), count,
                                                      static_cast<std::int64_t>(kBlock),
                                                      std::int64_t{1} << 16, std::int64_t{1} << 14);
    // With the caller busy at first, every band is offered to the pool.
    if (shared->bands > 1) pa::startHelpers(shared->bands, [shared] { shared->work(); });
    std::exception_ptr failure;
    try {
        meanwhile();
    } catch (...) {
        failure = std::current_exception();
    }
    shared->work();
    while (shared->done.load(std::memory_order_acquire) < shared->bands) std::this_thread::yield();
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace aurelon
