#include "testing/coreml/ConformerBlock.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

// The block written as a bundle and run on the runtime equals the block computed directly: in
// single precision closely, in half precision within the rounding of every intermediate value; with
// the packed products on the processor's tile unit (where there is one) and on the vector kernels.
// The model is loaded cpuOnly: under other compute units its attention products may run in bfloat16
// on processors that have those products, and that path keeps only the looser bound that
// ReducedPrecisionTest holds it to.
TEST(ConformerBlockTest, TheBundleComputesTheBlock) {
    struct Case {
        ConformerBlockShape shape;
        double tolerance;
    };
    const Case cases[] = {
        {{16, 2, 40, 5, 7, false}, 2e-5},
        {{24, 3, 32, 3, 12, false}, 2e-5},
        {{16, 2, 40, 5, 7, true}, 1e-2},
        // Large enough that the runtime packs its weights.
        {{64, 4, 128, 9, 20, false}, 2e-5},
        {{64, 4, 128, 9, 20, true}, 1e-2},
        // Long enough that attention heads and convolution channels are split over threads.
        {{128, 4, 256, 9, 64, false}, 3e-5},
        // Long enough that the products run on the tile unit where the processor has one.
        {{128, 4, 256, 9, 120, false}, 3e-5},
        {{64, 4, 128, 9, 64, true}, 1e-2},
        // The position table a constant of the block: its projection is made at load and the
        // attention takes it as a constant operand.
        {{64, 4, 128, 9, 20, false, true}, 2e-5},
        {{128, 4, 256, 9, 64, false, true}, 3e-5},
        {{64, 4, 128, 9, 64, true, true}, 1e-2},
    };
    TemporaryDirectory tmp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.shape.width) + (c.shape.half ? " fp16" : " fp32") +
                     (c.shape.positionsInside ? ", positions inside" : ""));
        BundleWriter bundle(tmp.path() / ("Block" + std::to_string(index++) + ".mlmodelc"));
        const auto weights = writeConformerBlock(bundle, c.shape, 7);
        bundle.write();
        MLModelConfiguration configuration;
        configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
        auto model = MLModel::load(bundle.path(), configuration);
        const std::int64_t T = c.shape.frames, D = c.shape.width, P = 2 * T - 1;
        const auto x = randomValues(static_cast<std::size_t>(T * D), 11);
        const auto pos = c.shape.positionsInside ? weights.at("pos_emb")
                                                 : randomValues(static_cast<std::size_t>(P * D), 12);
        const auto expected = conformerBlockReference(weights, c.shape, x, pos);
        std::map<std::string, MLFeatureValue> inputs{{"x", MLFeatureValue(makeArray({1, T, D}, x))}};
        if (!c.shape.positionsInside) inputs.emplace("pos_emb", MLFeatureValue(makeArray({1, P, D}, pos)));
        for (const bool tileUnit : {true, false}) {
            SCOPED_TRACE(tileUnit ? "tile unit for every precision" : "vector kernels");
            platform::accelerate::PackedMatrix::enableTileUnit(tileUnit);
            platform::accelerate::PackedMatrix::useTileUnitForSinglePrecision(tileUnit);
            auto out = model->prediction(MLDictionaryFeatureProvider(inputs));
            platform::accelerate::PackedMatrix::enableTileUnit(true);
            platform::accelerate::PackedMatrix::useTileUnitForSinglePrecision(true);
            const auto y = ProgramRunner::values(*out, "y");
            ASSERT_EQ(y.size(), expected.size());
            double worst = 0;
            for (std::size_t k = 0; k < y.size(); ++k)
                worst = std::max(worst, std::fabs(static_cast<double>(y[k]) - expected[k]));
            EXPECT_LT(worst, c.tolerance);
        }
    }
}

}  // namespace
}  // namespace testing
