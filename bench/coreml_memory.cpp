// Memory of a loaded model: a bundle of eight 2048 x 2048 half-precision linears (a 64 MB weight
// file) is loaded and runs ten predictions. Reports the process's peak resident memory over that
// time, above what it held before the load, against the budget of 2.2 x the weight file + 64 MB:
// the weights are held once (packed in half precision for the products) and activations are reused.
//
// BM_ResidentByWeightForm: the same stack of 17 linears stored as fp32, fp16 and int8 (per-channel
// scales, dequantised by constexpr_affine_dequantize). Reports the memory resident after the load
// and ten predictions, and its peak, above what the process held before: an int8 bundle over 64 MB
// keeps its weights as one-byte codes decoded inside the products, so it holds about a quarter of
// the fp32 form and half of the fp16 one.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/foundation/CompilerWarnings.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/ProgramRunner.h"

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

constexpr int kLayers = 8;
constexpr int kWidth = 2048;
constexpr int kFrames = 188;

std::int64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    }
    return 0;
}

// Resets the kernel's high-water mark of this process's resident memory.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

void BM_LoadAndTenPredictions(benchmark::State& state) {
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Stack.mlmodelc");
    std::string body;
    std::string previous = "x";
    for (int layer = 0; layer < kLayers; ++layer) {
        const std::string index = std::to_string(layer);
        const std::string w = std::string("w").append(index), y = std::string("y").append(index);
        bundle.weight(w, testing::randomValues(static_cast<std::size_t>(kWidth) * kWidth, static_cast<unsigned>(layer + 1), -0.02f, 0.02f),
                      {kWidth, kWidth});
        body += "        {{" + w + "}}\n        tensor<fp16, [" + std::to_string(kFrames) + ", " + std::to_string(kWidth) + "]> " + y +
                " = linear(x = " + previous + ", weight = " + w + ")[name = string(\"" + y + "\")];\n";
        previous = y;
    }
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp16, [" + std::to_string(kFrames) + ", " + std::to_string(kWidth) +
                   "]> x) {\n" + body + "    } -> (" + previous + ");\n}\n");
    bundle.write();
    const auto weightBytes = static_cast<double>(std::filesystem::file_size(bundle.path() / "weights" / "weight.bin"));
    auto input = testing::makeArray({kFrames, kWidth}, testing::randomValues(static_cast<std::size_t>(kFrames) * kWidth, 99),
                                    platform::coreml::MLMultiArrayDataType::float16);
    MLDictionaryFeatureProvider features({{"x", MLFeatureValue(input)}});

    for (auto _ : state) {
        const bool reset = resetPeak();
        const std::int64_t before = statusBytes("VmRSS");
        auto model = MLModel::load(bundle.path());
        for (int k = 0; k < 10; ++k) benchmark::DoNotOptimize(model->prediction(features));
        const std::int64_t peak = statusBytes("VmHWM");
        const double grown = static_cast<double>(peak - before);
        const double budget = 2.2 * weightBytes + 64.0 * 1024 * 1024;
        state.counters["weight_file_MB"] = weightBytes / 1048576.0;
        state.counters["peak_growth_MB"] = grown / 1048576.0;
        state.counters["budget_MB"] = budget / 1048576.0;
        state.counters["within_budget"] = reset && grown <= budget ? 1 : 0;
        if (!reset) state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
    }
}
BENCHMARK(BM_LoadAndTenPredictions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kFormLayers = 17;

void BM_ResidentByWeightForm(benchmark::State& state) {
    const int form = static_cast<int>(state.range(0));  // 0 fp32, 1 fp16, 2 int8
    testing::TemporaryDirectory tmp;
    testing::BundleWriter bundle(tmp.path() / "Stack.mlmodelc");
    std::string body;
    std::string previous = "x";
    for (int layer = 0; layer < kFormLayers; ++layer) {
        const std::string index = std::to_string(layer);
        const std::string w = "w" + index, y = "y" + index;
        const auto values = testing::randomValues(static_cast<std::size_t>(kWidth) * kWidth, static_cast<unsigned>(layer + 1),
                                                  -0.02f, 0.02f);
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        const std::string shape = "[" + std::to_string(kWidth) + ", " + std::to_string(kWidth) + "]";
        VOXTIL_GCC12_WARNINGS_END
        if (form == 2) {
            std::vector<std::int32_t> codes(values.size());
            for (std::size_t k = 0; k < values.size(); ++k) codes[k] = static_cast<std::int32_t>(std::lround(values[k] * 6000.0f));
            bundle.weight("q" + index, codes, {kWidth, kWidth}, testing::BundleWriter::WeightType::int8);
            bundle.weight("s" + index, std::vector<float>(kWidth, 1.0f / 6000.0f), {kWidth});
            body += "        {{q" + index + "}}\n        {{s" + index + "}}\n        tensor<fp16, " + shape + "> " + w +
                    " = constexpr_affine_dequantize(quantized_data = q" + index + ", zero_point = int8(0), scale = s" +
                    index + ", axis = int32(0))[name = string(\"" + w + "\")];\n";
        } else {
            bundle.weight(w, values, {kWidth, kWidth},
                          form == 0 ? testing::BundleWriter::WeightType::float32 : testing::BundleWriter::WeightType::float16);
            body += "        {{" + w + "}}\n";
        }
        body += "        tensor<fp32, [" + std::to_string(kFrames) + ", " + std::to_string(kWidth) + "]> " + y + " = linear(x = " +
                previous + ", weight = " + w + ")[name = string(\"" + y + "\")];\n";
        previous = y;
    }
    bundle.program("program(1.3)\n{\n    func main<ios18>(tensor<fp32, [" + std::to_string(kFrames) + ", " + std::to_string(kWidth) +
                   "]> x) {\n" + body + "    } -> (" + previous + ");\n}\n");
    bundle.write();
    const auto weightBytes = static_cast<double>(std::filesystem::file_size(bundle.path() / "weights" / "weight.bin"));
    auto input = testing::makeArray({kFrames, kWidth}, testing::randomValues(static_cast<std::size_t>(kFrames) * kWidth, 99));
    MLDictionaryFeatureProvider features({{"x", MLFeatureValue(input)}});
    for (auto _ : state) {
        malloc_trim(0);  // what earlier benchmarks freed goes back to the system first
        const bool reset = resetPeak();
        const std::int64_t before = statusBytes("VmRSS");
        auto model = MLModel::load(bundle.path());
        for (int k = 0; k < 10; ++k) benchmark::DoNotOptimize(model->prediction(features));
        const std::int64_t resident = statusBytes("VmRSS"), peak = statusBytes("VmHWM");
        state.counters["weight_file_MB"] = weightBytes / 1048576.0;
        state.counters["resident_MB"] = static_cast<double>(resident - before) / 1048576.0;
        state.counters["peak_MB"] = static_cast<double>(peak - before) / 1048576.0;
        if (!reset) state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
    }
    state.SetLabel(form == 0 ? "fp32" : form == 1 ? "fp16" : "int8");
}
BENCHMARK(BM_ResidentByWeightForm)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
