// A Parakeet-size FastConformer encoder on one 15 s window (1,501 mel frames, 188 encoder frames): the
// subsampling front end (three stride-2 convolutions, the last two depthwise and pointwise, 256
// channels, then the 4096 -> 1024 projection) and 24 blocks of width 1024, 8 heads, feed-forward 4096,
// each with weights of its own in single precision (about 0.6 billion parameters, 2.4 GB as stored),
// written as bundles by the test helpers and run one after another on the runtime, on one thread and
// on all of them, once per number format of the products:
//   "fp32": the models configured cpuOnly (exact single precision);
//   "bf16": configured for all compute units, every large product in bfloat16 with single-precision
//           sums where the processor has AVX512_BF16 (else single precision: the label says which).
// Counters: "x_real_time" (15 s over the encoder's time) and how many of a block's packed products
// run in bfloat16. PARAKEET_BENCH_BLOCKS=n runs n blocks instead of 24 (the real-time factor then
// counts the front end and n blocks only).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ConformerBlock.h"
#include "testing/coreml/ProgramRunner.h"

namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

constexpr std::int64_t kMelBins = 128, kMelFrames = 1501, kChannels = 256;
constexpr double kWindowSeconds = 15.0;
const testing::ConformerBlockShape kShape{};  // 1024 wide, 188 frames

int allThreads() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int blockCount() {
    if (const char* n = std::getenv("PARAKEET_BENCH_BLOCKS"); n != nullptr && std::atoi(n) > 0)
        return std::atoi(n);
    return 24;
}

std::string dims(const std::vector<std::int64_t>& d) {
    std::string s = "[";
    for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
    return s + "]";
}

// The subsampling front end: mel [1, 128, 1501] -> [1, 188, 1024].
void writeFrontEnd(const std::filesystem::path& path) {
    testing::BundleWriter bundle(path);
    const auto f32 = testing::BundleWriter::WeightType::float32;
    const std::int64_t C = kChannels, D = kShape.width, T = kShape.frames;
    auto scaled = [](std::size_t count, unsigned seed, double fanIn) {
        const float s = static_cast<float>(1.0 / std::sqrt(fanIn));
        return testing::randomValues(count, seed, -s, s);
    };
    bundle.weight("c1_w", scaled(C * 9, 1, 9), {C, 1, 3, 3}, f32);
    bundle.weight("c1_b", scaled(C, 2, 9), {C}, f32);
    bundle.weight("d2_w", scaled(C * 9, 3, 9), {C, 1, 3, 3}, f32);
    bundle.weight("p2_w", scaled(C * C, 4, C), {C, C, 1, 1}, f32);
    bundle.weight("p2_b", scaled(C, 5, C), {C}, f32);
    bundle.weight("d3_w", scaled(C * 9, 6, 9), {C, 1, 3, 3}, f32);
    bundle.weight("p3_w", scaled(C * C, 7, C), {C, C, 1, 1}, f32);
    bundle.weight("p3_b", scaled(C, 8, C), {C}, f32);
    bundle.weight("out_w", scaled(static_cast<std::size_t>(D * C * 16), 9, C * 16), {D, C * 16}, f32);
    bundle.weight("out_b", scaled(static_cast<std::size_t>(D), 10, C * 16), {D}, f32);
    const std::int64_t t1 = 751, t2 = 376, t3 = T, f1 = 64, f2 = 32, f3 = 16;
    auto conv = [&](const std::string& out, const std::vector<std::int64_t>& shape, const std::string& in,
                    const std::string& weight, const std::string& extra) {
        return "        tensor<fp32, " + dims(shape) + "> " + out + " = conv(x = " + in + ", weight = " + weight +
               extra + ")[name = string(\"" + out + "\")];\n";
    };
    const std::string stride = ", strides = [2, 2], pad_type = string(\"custom\"), pad = [1, 1, 1, 1]";
    const std::string depthwise = stride + ", groups = int32(" + std::to_string(C) + ")";
    std::string p;
    p += "        {{c1_w}}\n        {{c1_b}}\n        {{d2_w}}\n        {{p2_w}}\n        {{p2_b}}\n";
    p += "        {{d3_w}}\n        {{p3_w}}\n        {{p3_b}}\n        {{out_w}}\n        {{out_b}}\n";
    p += "        tensor<fp32, " + dims({1, kMelFrames, kMelBins}) +
         "> mt = transpose(x = mel, perm = [0, 2, 1])[name = string(\"mt\")];\n";
    p += "        tensor<fp32, " + dims({1, 1, kMelFrames, kMelBins}) + "> m4 = reshape(x = mt, shape = " +
         dims({1, 1, kMelFrames, kMelBins}) + ")[name = string(\"m4\")];\n";
    p += conv("c1", {1, C, t1, f1}, "m4", "c1_w", ", bias = c1_b" + stride);
    p += "        tensor<fp32, " + dims({1, C, t1, f1}) + "> r1 = relu(x = c1)[name = string(\"r1\")];\n";
    p += conv("d2", {1, C, t2, f2}, "r1", "d2_w", depthwise);
    p += conv("p2", {1, C, t2, f2}, "d2", "p2_w", ", bias = p2_b, pad_type = string(\"valid\")");
    p += "        tensor<fp32, " + dims({1, C, t2, f2}) + "> r2 = relu(x = p2)[name = string(\"r2\")];\n";
    p += conv("d3", {1, C, t3, f3}, "r2", "d3_w", depthwise);
    p += conv("p3", {1, C, t3, f3}, "d3", "p3_w", ", bias = p3_b, pad_type = string(\"valid\")");
    p += "        tensor<fp32, " + dims({1, C, t3, f3}) + "> r3 = relu(x = p3)[name = string(\"r3\")];\n";
    p += "        tensor<fp32, " + dims({1, t3, C, f3}) +
         "> rt = transpose(x = r3, perm = [0, 2, 1, 3])[name = string(\"rt\")];\n";
    p += "        tensor<fp32, " + dims({1, t3, C * f3}) + "> flat = reshape(x = rt, shape = " +
         dims({1, t3, C * f3}) + ")[name = string(\"flat\")];\n";
    p += "        tensor<fp32, " + dims({1, t3, D}) +
         "> y = linear(x = flat, weight = out_w, bias = out_b)[name = string(\"y\")];\n";
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, " + dims({1, kMelBins, kMelFrames}) +
                   "> mel) {\n" + p + "    } -> (y);\n}\n");
    bundle.write();
}

// The bundles, written once per program.
struct Bundles {
    testing::TemporaryDirectory directory{"parakeet-encoder-bench"};
    std::filesystem::path frontEnd;
    std::vector<std::filesystem::path> blocks;
};

const Bundles& bundles() {
    static const std::unique_ptr<Bundles> written = [] {
        auto b = std::make_unique<Bundles>();
        b->frontEnd = b->directory.path() / "FrontEnd.mlmodelc";
        writeFrontEnd(b->frontEnd);
        for (int i = 0; i < blockCount(); ++i) {
            b->blocks.push_back(b->directory.path() / ("Block" + std::to_string(i) + ".mlmodelc"));
            testing::BundleWriter bundle(b->blocks.back());
            testing::writeConformerBlock(bundle, kShape, 100 + static_cast<unsigned>(i));
            bundle.write();
        }
        return b;
    }();
    return *written;
}

struct Encoder {
    std::shared_ptr<MLModel> frontEnd;
    std::vector<std::shared_ptr<MLModel>> blocks;
    std::size_t reducedProducts = 0, products = 0;  // as the blocks' compute plans report them
};

// The encoder loaded for a format (once per program).
const Encoder& encoder(bool reduced) {
    static std::map<bool, std::unique_ptr<Encoder>> loaded;
    if (loaded.count(reduced) == 0) {
        // Only one format's weights are held at a time.
        loaded.clear();
        auto& slot = loaded[reduced];
        slot = std::make_unique<Encoder>();
        platform::coreml::MLModelConfiguration configuration;
        configuration.computeUnits = reduced ? MLComputeUnits::all : MLComputeUnits::cpuOnly;
        // Reduced products are opt-in; the reduced run asks for the automatic choice.
        platform::coreml::mil::setReducedProducts(reduced ? platform::coreml::mil::ReducedProducts::automatic
                                                          : platform::coreml::mil::ReducedProducts::none);
        const auto& b = bundles();
        slot->frontEnd = MLModel::load(b.frontEnd, configuration);
        for (const auto& block : b.blocks) slot->blocks.push_back(MLModel::load(block, configuration));
        const auto plan = platform::coreml::MLComputePlan::load(b.blocks.front(), configuration);
        for (const auto& op : plan->program()->functions.at("main").block.operations) {
            if (const auto format = plan->productPrecision(op)) {
                ++slot->products;
                if (*format == platform::accelerate::PackedMatrix::Precision::bfloat16) ++slot->reducedProducts;
            }
        }
    }
    return *loaded.at(reduced);
}

void BM_ParakeetEncoder15s(benchmark::State& state, bool reduced, bool all) {
    const int threads = all ? allThreads() : 1;
    platform::accelerate::setBlasThreadCount(threads);
    const Encoder& e = encoder(reduced);
    const std::int64_t T = kShape.frames, D = kShape.width, P = 2 * T - 1;
    const auto mel = testing::randomValues(static_cast<std::size_t>(kMelBins * kMelFrames), 1);
    const auto pos = testing::makeArray({1, P, D}, testing::randomValues(static_cast<std::size_t>(P * D), 2));
    auto run = [&] {
        auto out = e.frontEnd->prediction(
            MLDictionaryFeatureProvider({{"mel", MLFeatureValue(testing::makeArray({1, kMelBins, kMelFrames}, mel))}}));
        std::vector<float> x = testing::ProgramRunner::values(*out, "y");
        for (const auto& block : e.blocks) {
            out = block->prediction(MLDictionaryFeatureProvider(
                {{"x", MLFeatureValue(testing::makeArray({1, T, D}, x))}, {"pos_emb", MLFeatureValue(pos)}}));
            x = testing::ProgramRunner::values(*out, "y");
        }
        return x;
    };
    run();
    for (auto _ : state) benchmark::DoNotOptimize(run());
    platform::accelerate::setBlasThreadCount(0);
    state.counters["threads"] = threads;
    state.counters["blocks"] = static_cast<double>(e.blocks.size());
    state.counters["x_real_time"] =
        benchmark::Counter(kWindowSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["reduced_products_per_block"] = static_cast<double>(e.reducedProducts);
    state.SetLabel(std::string(reduced ? "all compute units" : "cpuOnly") + ": " +
                   std::to_string(e.reducedProducts) + " of " + std::to_string(e.products) +
                   " packed products per block in bfloat16" +
                   (platform::accelerate::PackedMatrix::bfloat16Available() ? "" : " (no AVX512_BF16 here)"));
}

BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, fp32_one_thread, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, fp32_all_threads, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, bf16_one_thread, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_ParakeetEncoder15s, bf16_all_threads, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
