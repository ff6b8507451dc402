// One FastConformer encoder block (width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 188
// frames, relative-position attention) written as a bundle by the test helpers and run on the
// runtime, in single and half precision, on one thread and on all of them. Beside the block's time
// and GFLOP/s it reports, measured in the same run, the time of the block's matrix products alone
// through the best sgemm available: OpenBLAS's (one thread, or OpenBLAS's own threads for all cores;
// "openblas_ms") and our packed products with the right-hand sides packed beforehand, on the same
// threads as the block ("packed_ms"); "sgemm_ms" is the faster of the two. The target is a block no
// slower than those products plus 15% ("vs_sgemm" <= 1.15), and a half-precision block no slower than
// the single-precision one. Where the processor has a tile unit, products with either precision of
// weights run there by default; the "_vector_kernels" variants turn it off, so both kernel families
// are measured in one run (the label says which ran, and the kernel family in force). VOXTIL_KERNELS
// (platform/accelerate/Isa.h) runs the block on a narrower family, "avx2" say.
//
// OpenBLAS picks its kernel for the machine unless OPENBLAS_CORETYPE pins one; run the absolute
// figures with the pin unset for this command only:  env -u OPENBLAS_CORETYPE bench_conformer_block
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/ThreadPool.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ConformerBlock.h"
#include "testing/coreml/ProgramRunner.h"

extern "C" char* openblas_get_corename();

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

const testing::ConformerBlockShape kShape{};

int allThreads() {
    return static_cast<int>(platform::dispatch::ThreadPool::usableProcessorCount());
}

struct Product {
    int m, n, k, count;
};

// The block's products as sgemm calls: C (m x n) = A (m x k) B (k x n), `count` times.
std::vector<Product> blockProducts(const testing::ConformerBlockShape& s) {
    const int T = s.frames, D = s.width, F = s.feedForward, H = s.heads, dk = D / H, P = 2 * T - 1;
    return {
        {T, F, D, 2},     {T, D, F, 2},   // feed-forward up and down, two modules
        {T, D, D, 4},     {P, D, D, 1},   // q, k, v, out; position projection
        {T, T, dk, H},    {T, P, dk, H},  // scores, position scores
        {T, dk, T, H},                    // context
        {2 * D, T, D, 1}, {D, T, D, 1},   // pointwise convolutions
    };
}

// Seconds the products take through our packed products (B packed beforehand, in half precision for
// the half-precision block), split over at most `threads` threads of the pool (best of a few runs).
double packedSeconds(const testing::ConformerBlockShape& s, int threads) {
    using platform::accelerate::PackedMatrix;
    if (!PackedMatrix::available()) return 1e9;
    platform::accelerate::setBlasThreadCount(threads);
    const auto products = blockProducts(s);
    std::vector<std::vector<float>> a, c;
    std::vector<std::shared_ptr<PackedMatrix>> b;
    for (const auto& p : products) {
        a.push_back(testing::randomValues(static_cast<std::size_t>(p.m) * p.k, 1));
        // The half-precision block's products take half-precision values (every op rounds to half).
        if (s.half)
            for (auto& v : a.back())
                v = platform::accelerate::halfBitsToFloat(platform::accelerate::floatToHalfBits(v));
        const auto values = testing::randomValues(static_cast<std::size_t>(p.k) * p.n, 2);
        b.push_back(
            PackedMatrix::pack(values.data(), p.k, p.n, p.n, false,
                               s.half ? PackedMatrix::Precision::float16 : PackedMatrix::Precision::float32));
        c.emplace_back(static_cast<std::size_t>(p.m) * p.n);
    }
    auto once = [&] {
        for (std::size_t i = 0; i < products.size(); ++i) {
            const auto& p = products[i];
            for (int r = 0; r < p.count; ++r)
                platform::accelerate::packedGemm(p.m, a[i].data(), p.k, false, *b[i], c[i].data(), p.n,
                                                 false);
        }
    };
    once();
    double best = 1e9;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        once();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Seconds the products take through cblas_sgemm with `threads` OpenBLAS threads (best of a few runs).
double productSeconds(const testing::ConformerBlockShape& s, int threads) {
    openblas_set_num_threads(threads);
    const auto products = blockProducts(s);
    std::vector<std::vector<float>> a, b, c;
    for (const auto& p : products) {
        a.push_back(testing::randomValues(static_cast<std::size_t>(p.m) * p.k, 1));
        b.push_back(testing::randomValues(static_cast<std::size_t>(p.k) * p.n, 2));
        c.emplace_back(static_cast<std::size_t>(p.m) * p.n);
    }
    auto once = [&] {
        for (std::size_t i = 0; i < products.size(); ++i) {
            const auto& p = products[i];
            for (int r = 0; r < p.count; ++r)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.m, p.n, p.k, 1.0f, a[i].data(), p.k,
                            b[i].data(), p.n, 0.0f, c[i].data(), p.n);
        }
    };
    once();
    double best = 1e9;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        once();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    openblas_set_num_threads(1);
    return best;
}

enum class Kernels { usual, vector };

void BM_ConformerBlock(benchmark::State& state, bool half, bool all, Kernels kernels) {
    using platform::accelerate::PackedMatrix;
    PackedMatrix::enableTileUnit(kernels != Kernels::vector);
    // Which kernels the block's products take under these settings, as the library decides it.
    const float one = 1.0f;
    const auto probe = PackedMatrix::pack(
        &one, 1, 1, 1, false, half ? PackedMatrix::Precision::float16 : PackedMatrix::Precision::float32);
    const bool tiles = probe && probe->usesTileUnit();
    testing::ConformerBlockShape shape = kShape;
    shape.half = half;
    const int threads = all ? allThreads() : 1;
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Block.mlmodelc");
    testing::writeConformerBlock(bundle, shape, 5);
    bundle.write();
    platform::accelerate::setBlasThreadCount(threads);
    auto model = MLModel::load(bundle.path());
    const std::int64_t T = shape.frames, D = shape.width, P = 2 * T - 1;
    MLDictionaryFeatureProvider input(
        {{"x", MLFeatureValue(
                   testing::makeArray({1, T, D}, testing::randomValues(static_cast<std::size_t>(T * D), 3)))},
         {"pos_emb", MLFeatureValue(testing::makeArray(
                         {1, P, D}, testing::randomValues(static_cast<std::size_t>(P * D), 4)))}});
    for (int warm = 0; warm < 3; ++warm) model->prediction(input);
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
    const double flops = testing::conformerBlockProductFlops(shape);
    const double openblas = productSeconds(shape, threads);
    const double packed = packedSeconds(shape, threads);
    const double sgemm = std::min(openblas, packed);
    platform::accelerate::setBlasThreadCount(0);
    PackedMatrix::enableTileUnit(true);
    state.counters["threads"] = threads;
    state.counters["GFLOPs"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sgemm_ms"] = sgemm * 1e3;
    state.counters["openblas_ms"] = openblas * 1e3;
    state.counters["packed_ms"] = packed * 1e3;
    state.counters["sgemm_GFLOPs"] = flops / sgemm / 1e9;
    // Block time over the products' time, from the loop's own time.
    state.counters["vs_sgemm"] = benchmark::Counter(
        sgemm, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(tiles ? "packed on tile unit (bf16 pieces)" : "packed on vector kernels") +
                   " (" + platform::accelerate::kernelFamilyName(platform::accelerate::kernelFamily()) +
                   " family), openblas " + openblas_get_corename());
}

BENCHMARK_CAPTURE(BM_ConformerBlock, fp32_one_thread, false, false, Kernels::usual)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp32_one_thread_vector_kernels, false, false, Kernels::vector)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp32_all_threads, false, true, Kernels::usual)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp32_all_threads_vector_kernels, false, true, Kernels::vector)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp16_one_thread, true, false, Kernels::usual)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp16_one_thread_vector_kernels, true, false, Kernels::vector)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp16_all_threads, true, true, Kernels::usual)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ConformerBlock, fp16_all_threads_vector_kernels, true, true, Kernels::vector)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
