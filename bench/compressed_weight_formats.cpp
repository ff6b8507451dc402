// A feed-forward-sized linear layer (1024 -> 4096 over 188 frames) on a weight stored compressed and
// kept so, through the whole runtime (a loaded bundle and a prediction), once per stored form and
// number format of its product, on one thread:
//   forms: "int8" (8-bit codes, a scale per output channel), "grid" (4-bit palettes on grids of their
//          own steps, one per 256 outputs), "palette" (4-bit palettes of any values);
//   formats: "exact" (configured cpuOnly: the codes decoded into single-precision products),
//            "int8" (all compute units, 8-bit products forced), "automatic" (all compute units, the
//            runtime's own choice by its accuracy rule).
// Counters: "load_ms" (loading the model, packing and any accuracy probe included) and "bytes" (1 when
// the product ran in 8-bit integers, 0 when it kept the codes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/mil/CompressedWeights.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using Precision = platform::accelerate::PackedMatrix::Precision;
namespace mil = platform::coreml::mil;

constexpr std::int64_t kIn = 1024, kOut = 4096, kFrames = 188, kGroups = 16;

std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    return v ^ (v >> 16);
}

// The bundle of one stored form (0 int8, 1 grid, 2 palette).
void writeBundle(testing::BundleWriter& bundle, int form) {
    const auto count = static_cast<std::size_t>(kIn * kOut);
    std::vector<std::int32_t> codes(count);
    std::string weight;
    if (form == 0) {
        for (std::size_t e = 0; e < count; ++e)
            codes[e] = static_cast<std::int32_t>(mix(static_cast<std::uint32_t>(e)) % 255) - 127;
        bundle.weight("codes", codes, {kOut, kIn}, testing::BundleWriter::WeightType::int8);
        bundle.weight("scale", testing::randomValues(static_cast<std::size_t>(kOut), 1, 0.001f, 0.02f),
                      {kOut});
        weight =
            "{{codes}}\n{{scale}}\ntensor<fp16, [4096, 1024]> w = constexpr_affine_dequantize(quantized_data "
            "= codes, zero_point = int8(0), scale = scale, axis = int32(0))[name = string(\"w\")];";
    } else {
        for (std::size_t e = 0; e < count; ++e)
            codes[e] = static_cast<std::int32_t>(mix(static_cast<std::uint32_t>(e)) % 16);
        std::vector<float> lut(static_cast<std::size_t>(kGroups * 16));
        const auto any = testing::randomValues(lut.size(), 2, -0.05f, 0.05f);
        for (std::size_t i = 0; i < lut.size(); ++i)
            lut[i] = form == 1 ? std::ldexp(static_cast<float>(static_cast<int>(i % 16) - 8),
                                            -8 - static_cast<int>(i / 16 % 3))
                               : any[i];
        bundle.weight("idx", codes, {kOut, kIn}, testing::BundleWriter::WeightType::uint4);
        bundle.weight("lut", lut, {kGroups, 1, 16, 1});
        weight =
            "{{idx}}\n{{lut}}\ntensor<fp16, [4096, 1024]> w = constexpr_lut_to_dense(indices = idx, lut = "
            "lut)[name = string(\"w\")];";
    }
    bundle.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [188, 1024]> x) {\n        " + weight +
        "\n        tensor<fp32, [188, 4096]> y = linear(x = x, weight = w)[name = string(\"y\")];\n    } "
        "-> (y);\n}\n");
    bundle.write();
}

// args: stored form (0 int8, 1 grid, 2 palette), format (0 exact, 1 int8, 2 automatic)
void BM_CompressedWeightFormats(benchmark::State& state) {
    static const char* forms[] = {"int8", "grid", "palette"};
    static const char* formats[] = {"exact", "int8", "automatic"};
    const auto form = static_cast<int>(state.range(0)), format = static_cast<int>(state.range(1));
    state.SetLabel(std::string(forms[form]) + " " + formats[format]);
    if (format == 1 && !platform::accelerate::PackedMatrix::int8Available()) {
        state.SkipWithError("no 8-bit products on this processor");
        return;
    }
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Compressed.mlmodelc");
    writeBundle(bundle, form);
    // Kept compressed whatever the bundle's size (a real model's weights pass the threshold).
    const auto threshold = mil::compressedWeightThreshold();
    const auto mode = mil::reducedProducts();
    mil::setCompressedWeightThreshold(0);
    mil::setReducedProducts(format == 1 ? mil::ReducedProducts::int8 : mil::ReducedProducts::automatic);
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = format == 0 ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
    const auto start = std::chrono::steady_clock::now();
    auto model = MLModel::load(bundle.path(), configuration);
    const double loadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto plan = platform::coreml::MLComputePlan::load(bundle.path(), configuration);
    bool bytes = false;
    for (const auto& op : plan->program()->functions.at("main").block.operations) {
        if (const auto precision = plan->productPrecision(op)) bytes = *precision == Precision::int8;
    }
    mil::setCompressedWeightThreshold(threshold);
    mil::setReducedProducts(mode);

    platform::accelerate::setBlasThreadCount(1);
    auto input =
        testing::makeArray({kFrames, kIn}, testing::randomValues(static_cast<std::size_t>(kFrames * kIn), 3));
    MLDictionaryFeatureProvider features({{"x", MLFeatureValue(input)}});
    for (int warm = 0; warm < 2; ++warm) model->prediction(features);
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(features));
    platform::accelerate::setBlasThreadCount(0);
    state.counters["load_ms"] = loadMs;
    state.counters["bytes"] = bytes ? 1 : 0;
}
BENCHMARK(BM_CompressedWeightFormats)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
