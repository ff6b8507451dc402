// Products of a few rows against a large int8 weight with block scales (a language model's decoder
// step): read straight from the codes, against the same weight decoded a slice at a time for the
// packed kernels, and against its half-precision expansion. Reports the weight bytes read per second.

#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/CompressedProduct.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/PackedGemm.h"

namespace {

namespace acc = platform::accelerate;

// kIn is a multiple of kBlock, so an output has 2048 / 32 = 64 whole blocks. kOut is a multiple of
// both panel widths used below (16 and 32), so no panel is left partly filled.
constexpr std::int64_t kIn = 2048, kOut = 8192, kBlock = 32;

// Row-major by output, with one scale per run of kBlock inputs. The fixed seed makes the contents
// the same on each run.
struct Weight {
    std::vector<std::uint8_t> codes;  // [kOut, kIn], a linear layer's weight
    std::vector<float> scale;         // [kOut, kIn / kBlock]
    Weight()
        : codes(static_cast<std::size_t>(kIn * kOut)), scale(static_cast<std::size_t>(kOut * kIn / kBlock)) {
        std::mt19937 random(5);
        // The cast keeps the low eight bits of each draw; readers reinterpret them as int8, so
        // codes span -128 to 127.
        for (auto& c : codes) c = static_cast<std::uint8_t>(random());
        std::uniform_real_distribution<float> uniform(0.001f, 0.01f);
        // Half-precision scales, as a model's scale tensors hold them.
        for (auto& s : scale) s = acc::halfBitsToFloat(acc::floatToHalfBits(uniform(random)));
    }
    // Input kk of output j, widened. For kk = 70, j = 3 it takes code 3 * 2048 + 70 = 6214 and
    // scale 3 * 64 + 70 / 32 = 194.
    float value(std::int64_t kk, std::int64_t j) const {
        return static_cast<float>(static_cast<std::int8_t>(codes[static_cast<std::size_t>(j * kIn + kk)])) *
               scale[static_cast<std::size_t>(j * (kIn / kBlock) + kk / kBlock)];
    }
};

// Built on the first call and then shared, so the three benchmarks multiply by the same numbers.
// Each calls it before its timed loop, which keeps the construction out of the measurement.
const Weight& weight() {
    static const Weight w;
    return w;
}

// Takes its scales from weight() rather than from a member, so it fits only codes packed from that
// weight.
class BlockDecoder : public acc::PackedMatrix::Decoder {
public:
    void decode(const std::uint8_t* codes, std::int64_t k0, std::int64_t count, std::int64_t j0, int width,
                int W, float* out) const override {
        const auto& w = weight();
        // p counts from the start of the slice, so k0 must be added before dividing by the block:
        // with k0 = 30, p = 2 is input 32 and uses block 1, not block 0.
        for (std::int64_t p = 0; p < count; ++p) {
            for (int jj = 0; jj < W; ++jj) {
                const float s =
                    jj < width
                        ? w.scale[static_cast<std::size_t>((j0 + jj) * (kIn / kBlock) + (k0 + p) / kBlock)]
                        : 0;
                out[p * W + jj] = static_cast<float>(static_cast<std::int8_t>(codes[p * W + jj])) * s;
            }
        }
    }
};

void setThreads(benchmark::State& state) {
    acc::setBlasThreadCount(state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : 1);
}

// bytes is the weight size for one product, whatever the number of rows. The thread count is
// process-wide, so it goes back to all cores here for whatever runs next.
void report(benchmark::State& state, double bytes) {
    state.counters["weightGBps"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e9,
                                                      benchmark::Counter::kIsRate);
    acc::setBlasThreadCount(static_cast<int>(std::thread::hardware_concurrency()));
}

// args: rows, single thread (1) or all (0)
void BM_CompressedFewRows(benchmark::State& state) {
    const auto& w = weight();
    // The codes in panels as the packed kernels in use hold them; the scales per block of rows, per
    // column.
    const int W = acc::vectorIsa() == acc::Isa::avx512 ? 32 : 16;
    std::vector<std::uint8_t> panels(static_cast<std::size_t>(kIn * kOut));
    const std::int64_t nPanels = (kOut + W - 1) / W;
    // Within a panel the W outputs of one input lie side by side. With W = 16, output 17 of input
    // 3 goes to (1 * 2048 + 3) * 16 + 1 = 32817.
    for (std::int64_t j = 0; j < kOut; ++j)
        for (std::int64_t kk = 0; kk < kIn; ++kk)
            panels[static_cast<std::size_t>(((j / W) * kIn + kk) * W + j % W)] =
                w.codes[static_cast<std::size_t>(j * kIn + kk)];
    std::vector<float> scale(static_cast<std::size_t>(kIn / kBlock * nPanels * W));
    std::vector<std::int32_t> group(static_cast<std::size_t>(kIn));
    for (std::int64_t kk = 0; kk < kIn; ++kk)
        group[static_cast<std::size_t>(kk)] = static_cast<std::int32_t>(kk / kBlock);
    for (std::int64_t g = 0; g < kIn / kBlock; ++g)
        for (std::int64_t j = 0; j < kOut; ++j)
            scale[static_cast<std::size_t>(((j / 32) * (kIn / kBlock) + g) * 32 + j % 32)] =
                w.scale[static_cast<std::size_t>(j * (kIn / kBlock) + g)];
    // The matrix holds bare pointers into panels, group and scale, so those vectors must outlive
    // the timed loop.
    acc::CodeMatrix b;
    b.codes = panels.data();
    b.k = kIn;
    b.n = kOut;
    b.panelWidth = W;
    b.isSigned = true;
    b.roundToHalf = true;
    b.rowGroup = group.data();
    b.scale = scale.data();
    b.groups = kIn / kBlock;
    b.halfScales = true;
    // Checked before setThreads, so that skipping leaves the process-wide thread count as it was.
    if (!acc::compressedProductFits(b, {})) return state.SkipWithError("no kernels for these codes");
    const std::int64_t m = state.range(0);
    std::vector<float> a(static_cast<std::size_t>(m * kIn), 0.5f), c(static_cast<std::size_t>(m * kOut));
    setThreads(state);
    for (auto _ : state) {
        acc::compressedProduct(m, a.data(), kIn, b, c.data(), kOut);
        benchmark::ClobberMemory();
    }
    // One byte per code, 16,777,216 per product; the scales are not counted.
    report(state, static_cast<double>(kIn * kOut));
}

void BM_WidenedFewRows(benchmark::State& state) {
    const auto& w = weight();
    auto packed =
        acc::PackedMatrix::packCodes(w.codes.data(), kIn, kOut, kIn, true, std::make_shared<BlockDecoder>());
    if (!packed) return state.SkipWithError("no packed kernels");
    const std::int64_t m = state.range(0);
    std::vector<float> a(static_cast<std::size_t>(m * kIn), 0.5f), c(static_cast<std::size_t>(m * kOut));
    setThreads(state);
    for (auto _ : state) {
        acc::packedGemm(m, a.data(), kIn, false, *packed, c.data(), kOut, false);
        benchmark::ClobberMemory();
    }
    // Counts the stored codes, not the floats they widen to, so this rate compares directly with
    // BM_CompressedFewRows.
    report(state, static_cast<double>(kIn * kOut));
}

// The expansion and packing happen once, before the loop, so only products on ready half-precision
// values are timed.
void BM_HalfFewRows(benchmark::State& state) {
    const auto& w = weight();
    std::vector<float> values(static_cast<std::size_t>(kIn * kOut));
    for (std::int64_t j = 0; j < kOut; ++j)
        for (std::int64_t kk = 0; kk < kIn; ++kk)
            values[static_cast<std::size_t>(j * kIn + kk)] = w.value(kk, j);
    auto packed =
        acc::PackedMatrix::pack(values.data(), kIn, kOut, kIn, true, acc::PackedMatrix::Precision::float16);
    if (!packed) return state.SkipWithError("no packed kernels");
    const std::int64_t m = state.range(0);
    std::vector<float> a(static_cast<std::size_t>(m * kIn), 0.5f), c(static_cast<std::size_t>(m * kOut));
    setThreads(state);
    for (auto _ : state) {
        acc::packedGemm(m, a.data(), kIn, false, *packed, c.data(), kOut, false);
        benchmark::ClobberMemory();
    }
    // Two bytes per weight, so equal weightGBps means half as many products per second as with
    // codes: a 100 us product reports about 336 here and 168 there.
    report(state, static_cast<double>(2 * kIn * kOut));
}

// The order in Args is what the benchmarks rely on: range(0) is the rows, range(1) the thread
// choice. Wall time is used because the calling thread's CPU time would miss work done on other
// threads.
void rows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rows", "oneThread"});
    for (int single : {0, 1})
        for (int m : {1, 2, 4, 8, 16}) b->Args({m, single});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_CompressedFewRows)->Apply(rows);
BENCHMARK(BM_WidenedFewRows)->Apply(rows);
BENCHMARK(BM_HalfFewRows)->Apply(rows);

}  // namespace

BENCHMARK_MAIN();
