// Memory of a loaded model: a bundle of eight 2048 x 2048 half-precision linears (a 64 MB weight
// file) is loaded and runs ten predictions. Reports the process's peak resident memory over that
// time, above what it held before the load, against the budget of 2.2 x the weight file + 64 MB:
// the weights are held once (converted to single precision) and activations are reused.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/coreml/MLModel.h"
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

}  // namespace

BENCHMARK_MAIN();
