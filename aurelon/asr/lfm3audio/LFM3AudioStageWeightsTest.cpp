// The int8 weights of an LFM3 stage bundle on the runtime: its four functions hold them once, and the
// stage computes with exactly the dequantised values, whether the weights are expanded at load or kept
// compressed (as in the stages of a real pack, which exceed the runtime's size for that).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLState.h"
#include "platform/coreml/mil/CompressedWeights.h"
#include "platform/coreml/mil/FunctionPlan.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/RealWidthModels.h"

namespace aurelon {
namespace {

using platform::accelerate::Float16;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace mil = platform::coreml::mil;
namespace lfm3 = ::testing::lfm3;

// Sets the runtime's size for keeping weights compressed for one case and restores it.
struct Threshold {
    explicit Threshold(std::uint64_t bytes) : previous(mil::compressedWeightThreshold()) {
        mil::setCompressedWeightThreshold(bytes);
    }
    ~Threshold() { mil::setCompressedWeightThreshold(previous); }
    std::uint64_t previous;
};

struct Form {
    const char* name;
    std::uint64_t threshold;  // one layer's stage (about 38 MB) is under the default 64 MB
    bool compressed;
};
const Form kForms[] = {
    {"expanded", std::uint64_t{64} << 20, false},
    {"compressed", std::uint64_t{1} << 20, true},
};

class LFM3AudioStageWeightsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new ::testing::TemporaryDirectory("lfm3-stage");
        lfm3::RealWidthBackbone layout;
        layout.span = 64;
        layout.functions = 4;
        layout.headRows = 1024;
        layout.chunks = 4;
        layout.k = 4;
        layout.write(tmp_->path());
        layout_ = layout;
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static std::filesystem::path stage() { return tmp_->path() / "Stage0.mlmodelc"; }
    static std::shared_ptr<MLModel> load(const std::string& function) {
        platform::coreml::MLModelConfiguration configuration;
        configuration.functionName = function;
        // Single precision throughout: the comparison is with the dequantised weights' exact products.
        configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
        return MLModel::load(stage(), configuration);
    }
    // Bytes of the int8 codes of the stage: one per weight value.
    static double codeBytes() {
        double bytes = 0;
        for (const char* name : {"wkv", "wq", "wo", "w1", "w2"}) {
            const auto w = lfm3::RealWidthBackbone::weight(0, 0, name);
            bytes += static_cast<double>(w.rows * w.columns);
        }
        return bytes;
    }

    static inline ::testing::TemporaryDirectory* tmp_ = nullptr;
    static inline lfm3::RealWidthBackbone layout_;
};

double residentBytes() {
    return static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
}

TEST_F(LFM3AudioStageWeightsTest, TheFourFunctionsOfAStageHoldOneCopyOfItsWeights) {
    ASSERT_EQ(layout_.functionNames().size(), 4u);
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        Threshold threshold(form.threshold);
        ASSERT_EQ(mil::bundleWeightBytes(stage()) > mil::compressedWeightThreshold(), form.compressed);

        // As the backbone loads them: one model per function. The first brings the weights in; the
        // other three add no copy of them.
        const double before = residentBytes();
        std::vector<std::shared_ptr<MLModel>> models{load("decode")};
        const double one = residentBytes() - before;
        for (const auto& name : layout_.functionNames())
            if (name != "decode") models.push_back(load(name));
        const double four = residentBytes() - before;
        EXPECT_GE(one, 0.9 * codeBytes()) << "the weights are not made at load";
        EXPECT_LE(four, 1.1 * one) << "one function " << one / (1 << 20) << " MB, four " << four / (1 << 20)
                                   << " MB";

        // The runtime's plans of the four functions point at the same weights, held in the form the
        // bundle's size calls for: one byte per value compressed, half precision expanded.
        std::ifstream file(stage() / "model.mil");
        std::stringstream text;
        text << file.rdbuf();
        const auto program = mil::parseProgram(text.str());
        std::vector<std::shared_ptr<const mil::FunctionPlan>> plans;
        for (const auto& name : layout_.functionNames())
            plans.push_back(mil::FunctionPlan::build(*program.function(name), stage()));
        for (const char* weight : {"wkv_0", "wq_0", "wo_0", "w1_0", "w2_0"}) {
            const void* held = plans[0]->constantData(weight);
            ASSERT_NE(held, nullptr) << weight;
            for (std::size_t f = 1; f < plans.size(); ++f)
                EXPECT_EQ(plans[f]->constantData(weight), held) << weight;
        }
        const double constants = static_cast<double>(plans[0]->constantBytes());
        if (form.compressed) {
            EXPECT_LT(constants, 1.25 * codeBytes());
        } else {
            EXPECT_GT(constants, 1.9 * codeBytes());
        }
    }
}

// The dequantised value of code (r, c) as the bundle defines it: the scale is stored in half
// precision and the expanded weight is half precision.
std::vector<float> dequantised(const lfm3::Int8Weight& w) {
    std::vector<float> out(w.codes.size());
    const std::int64_t blocks = w.columns / 32;
    for (std::int64_t r = 0; r < w.rows; ++r) {
        for (std::int64_t c = 0; c < w.columns; ++c) {
            const auto i = static_cast<std::size_t>(r * w.columns + c);
            const float scale =
                static_cast<float>(Float16(w.scales[static_cast<std::size_t>(r * blocks + c / 32)]));
            out[i] = static_cast<float>(Float16(static_cast<float>(w.codes[i]) * scale));
        }
    }
    return out;
}

std::vector<double> product(const lfm3::Int8Weight& w, const std::vector<double>& x,
                            std::int64_t firstRow = 0, std::int64_t rows = -1) {
    const auto values = dequantised(w);
    if (rows < 0) rows = w.rows;
    std::vector<double> y(static_cast<std::size_t>(rows), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) {
        double sum = 0;
        for (std::int64_t c = 0; c < w.columns; ++c)
            sum += static_cast<double>(values[static_cast<std::size_t>((firstRow + r) * w.columns + c)]) *
                   x[static_cast<std::size_t>(c)];
        y[static_cast<std::size_t>(r)] = sum;
    }
    return y;
}

double roundedToHalf(double value) {
    return static_cast<float>(Float16(static_cast<float>(value)));
}

// One decode step at slot 0 with only that slot visible: attention returns the row's own value (as the
// half-precision cache holds it), so the layer's output follows from its five int8 products alone.
std::vector<double> referenceLayer(const std::vector<double>& x) {
    const auto weight = [](const char* name) { return lfm3::RealWidthBackbone::weight(0, 0, name); };
    auto value = product(weight("wkv"), x, 512, 512);
    for (auto& v : value) v = roundedToHalf(v);
    const auto o = product(weight("wo"), value);
    std::vector<double> r(x.size());
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = x[i] + o[i];
    auto up = product(weight("w1"), r);
    for (auto& u : up) u = 0.5 * u * (1.0 + std::erf(u / std::sqrt(2.0)));
    const auto down = product(weight("w2"), up);
    std::vector<double> h(r.size());
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = roundedToHalf(r[i] + down[i]);
    return h;
}

TEST_F(LFM3AudioStageWeightsTest, AnInt8StageMatchesItsDequantisedReference) {
    std::vector<double> x(2048);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = roundedToHalf(std::sin(0.37 * static_cast<double>(i) + 0.5) * 0.8);
    const auto expected = referenceLayer(x);

    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        Threshold threshold(form.threshold);
        const auto model = load("decode");
        auto state = model->makeState();
        std::map<std::string, platform::coreml::MLFeatureValue> features;
        for (const auto& [name, description] : model->modelDescription().inputDescriptionsByName) {
            const auto& constraint = *description.multiArrayConstraint;
            auto array = MLMultiArray::create(constraint.shape, constraint.dataType);
            features.emplace(name, platform::coreml::MLFeatureValue(array));
        }
        auto& inputs = features;
        auto xs = inputs.at("x").multiArrayValue();
        for (std::int64_t i = 0; i < 2048; ++i) xs->setValue(i, x[static_cast<std::size_t>(i)]);
        auto mask = inputs.at("mask_g").multiArrayValue();
        for (std::int64_t i = 1; i < layout_.span; ++i) mask->setValue(i, -30000.0);
        const auto out =
            model->prediction(platform::coreml::MLDictionaryFeatureProvider(std::move(features)), *state);
        const auto h = out->featureValue("h")->multiArrayValue()->toFloatVector();
        ASSERT_EQ(h.size(), expected.size());
        double largest = 0;
        for (std::size_t i = 0; i < h.size(); ++i) {
            largest = std::max(largest, std::abs(expected[i] - x[i]));
            EXPECT_NEAR(h[i], expected[i], 1e-3 + 1e-3 * std::abs(expected[i])) << i;
        }
        // The products move the row well beyond the tolerance: the comparison sees them.
        EXPECT_GT(largest, 0.1);
        // The attention read the half-precision caches where they are: no single-precision copy of
        // them was made.
        EXPECT_EQ(state->workingCopyBytes(), 0u);
    }
}

}  // namespace
}  // namespace aurelon
