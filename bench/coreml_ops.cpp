// The heavy MIL ops through the whole runtime (a loaded bundle and a prediction) against cblas_sgemm
// alone doing the same arithmetic on this machine. Each benchmark reports "ratio": the runtime's
// GFLOP/s divided by sgemm's. The targets are a ratio of at least 0.5 for a 1024 x 1024 linear over
// 188 frames and for the conformer-sized convolutions.
// BM_CacheStep is one decoder step on a key cache held as model state: the new row is written at a
// moving position and read back. The step's own work is one row, so its time must not grow with the
// size of the cache (256 to 16,384 rows of 512, in half and single precision).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

// GFLOP/s of one sgemm of this size, measured over about half a second.
double sgemmRate(int m, int n, int k) {
    const auto a = testing::randomValues(static_cast<std::size_t>(m) * k, 1);
    const auto b = testing::randomValues(static_cast<std::size_t>(k) * n, 2);
    std::vector<float> c(static_cast<std::size_t>(m) * n);
    auto once = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
                    c.data(), n);
    };
    for (int warm = 0; warm < 3; ++warm) once();
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    while (seconds < 0.5) {
        once();
        ++runs;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return 2.0 * m * n * k * runs / seconds / 1e9;
}

struct Case {
    std::string program;
    std::vector<std::int64_t> inputShape;
    int m, n, k;  // the equivalent matrix product
};

void runCase(benchmark::State& state, const Case& c, testing::BundleWriter& bundle) {
    bundle.program(c.program);
    bundle.write();
    auto model = MLModel::load(bundle.path());
    std::int64_t count = 1;
    for (auto d : c.inputShape) count *= d;
    auto input = testing::makeArray(c.inputShape, testing::randomValues(static_cast<std::size_t>(count), 3));
    MLDictionaryFeatureProvider features({{"x", MLFeatureValue(input)}});
    for (int warm = 0; warm < 3; ++warm) model->prediction(features);
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(features));
    const double flops = 2.0 * c.m * c.n * c.k;
    const double baseline = sgemmRate(c.m, c.n, c.k);
    state.counters["GFLOPs"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sgemm_GFLOPs"] = baseline;
    // The counter above is only known after the run; the ratio is computed from the loop's own time.
    state.counters["ratio"] =
        benchmark::Counter(flops / 1e9 / baseline, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Linear1024x188(benchmark::State& state) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Linear.mlmodelc");
    bundle.weight("w", testing::randomValues(1024 * 1024, 4), {1024, 1024});
    bundle.weight("b", testing::randomValues(1024, 5), {1024});
    runCase(state,
            {R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 188, 1024]> x) {
        {{w}}
        {{b}}
        tensor<fp32, [1, 188, 1024]> y = linear(x = x, weight = w, bias = b)[name = string("y")];
    } -> (y);
})",
             {1, 188, 1024},
             188,
             1024,
             1024},
            bundle);
}
BENCHMARK(BM_Linear1024x188)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Matmul188x1024(benchmark::State& state) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Matmul.mlmodelc");
    bundle.weight("w", testing::randomValues(1024 * 1024, 6), {1024, 1024});
    runCase(state,
            {R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [188, 1024]> x) {
        {{w}}
        tensor<fp32, [188, 1024]> y = matmul(x = x, y = w)[name = string("y")];
    } -> (y);
})",
             {188, 1024},
             188,
             1024,
             1024},
            bundle);
}
BENCHMARK(BM_Matmul188x1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conformer convolution module's pointwise expansion: 1024 -> 2048 channels over 188 frames.
void BM_ConvPointwise1024to2048(benchmark::State& state) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Pointwise.mlmodelc");
    bundle.weight("w", testing::randomValues(2048 * 1024, 7), {2048, 1024, 1});
    runCase(state,
            {R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1024, 188]> x) {
        {{w}}
        tensor<fp32, [1, 2048, 188]> y = conv(x = x, weight = w, pad_type = string("valid"))[name = string("y")];
    } -> (y);
})",
             {1, 1024, 188},
             2048,
             188,
             1024},
            bundle);
}
BENCHMARK(BM_ConvPointwise1024to2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// A subsampling-stage 3 x 3 convolution, 256 -> 256 channels on a 47 x 16 map (im2col + one product).
void BM_Conv2d3x3x256(benchmark::State& state) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Conv2d.mlmodelc");
    bundle.weight("w", testing::randomValues(256 * 256 * 9, 8), {256, 256, 3, 3});
    runCase(state,
            {R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 256, 47, 16]> x) {
        {{w}}
        tensor<fp32, [1, 256, 47, 16]> y = conv(x = x, weight = w, pad_type = string("same"))[name = string("y")];
    } -> (y);
})",
             {1, 256, 47, 16},
             256,
             47 * 16,
             256 * 9},
            bundle);
}
BENCHMARK(BM_Conv2d3x3x256)->Unit(benchmark::kMillisecond)->UseRealTime();

// A time convolution over 188 frames with kernel 9 as a dense (not depthwise) product, 256 channels.
void BM_Conv1dKernel9(benchmark::State& state) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Conv1d.mlmodelc");
    bundle.weight("w", testing::randomValues(256 * 256 * 9, 9), {256, 256, 9});
    runCase(state,
            {R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 256, 188]> x) {
        {{w}}
        tensor<fp32, [1, 256, 188]> y = conv(x = x, weight = w, pad_type = string("same"))[name = string("y")];
    } -> (y);
})",
             {1, 256, 188},
             256,
             188,
             256 * 9},
            bundle);
}
BENCHMARK(BM_Conv1dKernel9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheStep(benchmark::State& state) {
    const auto rows = state.range(0);
    const std::string type = state.range(1) ? "fp16" : "fp32";
    const std::string cache = "tensor<" + type + ", [" + std::to_string(rows) + ", 512]>";
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Cache.mlmodelc");
    bundle.program(
        "program(1.3)\n{\n    func step<ios18>(tensor<" + type +
        ", [1, 512]> k_new, tensor<int32, [1]> position, state<" + cache + "> k_cache) {\n" + "        " +
        cache + " old = read_state(input = k_cache)[name = string(\"old\")];\n" +
        R"(        tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];
        tensor<int32, [2]> begin = concat(values = (position, zero), axis = int32(0))[name = string("begin")];
        tensor<int32, [2]> end = add(x = begin, y = tensor<int32, [2]>([1, 512]))[name = string("end")];
)" + "        " +
        cache +
        " written = slice_update(x = old, update = k_new, begin = begin, end = end)[name = "
        "string(\"written\")];\n" +
        "        " + cache +
        " stored = coreml_update_state(state = k_cache, value = written)[name = string(\"stored\")];\n" +
        "        tensor<" + type +
        ", [1, 512]> row = slice_by_index(x = stored, begin = begin, end = end)[name = string(\"row\")];\n" +
        "    } -> (row);\n}\n");
    bundle.write();
    auto model = MLModel::load(bundle.path());
    auto cacheState = model->makeState();
    auto key = testing::makeArray({1, 512}, testing::randomValues(512, 6),
                                  state.range(1) ? platform::coreml::MLMultiArrayDataType::float16
                                                 : platform::coreml::MLMultiArrayDataType::float32);
    auto position = testing::makeIntArray({1}, {0});
    MLDictionaryFeatureProvider features(
        {{"k_new", MLFeatureValue(key)}, {"position", MLFeatureValue(position)}});
    std::int64_t slot = 0;
    for (auto _ : state) {
        position->setValue(0, static_cast<double>(slot));
        benchmark::DoNotOptimize(model->prediction(features, *cacheState));
        slot = slot + 1 < rows ? slot + 1 : 0;
    }
    state.counters["cache_MB"] = static_cast<double>(rows) * 512 * (state.range(1) ? 2 : 4) / 1e6;
}
BENCHMARK(BM_CacheStep)
    ->ArgNames({"rows", "half"})
    ->ArgsProduct({{256, 1024, 4096, 16384}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
