/*
 * Builds model descriptions in memory and checks how discover sorts their outputs by shape into
 * caches, positions and flow outputs. Each case turns a list of names and shapes into a
 * description, then either compares the returned key lists or turns the thrown DiscoveryError into
 * its message and compares the whole text. The fixed Neural Engine names are tested apart, since
 * aneKeys needs only a layer count and a model kind.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModelDescription.h"

namespace aurelon {
namespace {

using platform::coreml::MLFeatureDescription;
using platform::coreml::MLModelDescription;
using platform::coreml::MLMultiArrayConstraint;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

// Shapes are matched in full, rank included: [1] and [1, 1, 1] both hold one value, yet the first
// is a position and the second the end-of-speech output.
const Shape kCache{2, 1, 512, 16, 64};
const Shape kPosition{1};
const Shape kTransformer{1, 1, 1024};
const Shape kEos{1, 1, 1};

// A model description with these outputs, in this order.
MLModelDescription outputs(const std::vector<std::pair<std::string, Shape>>& features) {
    // Each output is entered twice: under its name with its shape, and in outputNames, which keeps
    // the order of the list.
    MLModelDescription description;
    for (const auto& [name, shape] : features) {
        MLFeatureDescription feature;
        feature.name = name;
        feature.multiArrayConstraint = MLMultiArrayConstraint{shape, {}, {}};
        description.outputDescriptionsByName[name] = feature;
        description.outputNames.push_back(name);
    }
    return description;
}

// Returns the error's message, or "discovered" when nothing was thrown, so a discovery that
// wrongly succeeds shows up as a text mismatch. Exceptions of other types pass through to the
// test.
std::string failure(const MLModelDescription& description, Kind kind, int layers, const char* name) {
    try {
        PocketTtsLayerKeys::discover(description, kind, layers, name);
    } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
        return error.what();
    }
    return "discovered";
}

TEST(PocketTtsLayerKeysTest, CachesAndPositionsAreOrderedByTheirNumbers) {
    // Caches by the layer "new_cache_<n>_" encodes ((n - 1) / 2), then by name; positions by their
    // trailing number, not as text; names without a number after all others, by name.
    const auto description = outputs({
        {"zz_cache", kCache},
        {"new_cache_5_internal", kCache},
        {"new_cache_1_internal", kCache},
        {"new_cache_x_internal", kCache},
        {"new_cache_3_internal", kCache},
        {"new_cache_7", kCache},  // no "_" after the number: no layer
        {"var_10", kPosition},
        {"var_2", kPosition},
        {"var_b", kPosition},
        {"var_1", kPosition},
        {"var_a", kPosition},
        {"position_99999999999999999999", kPosition},  // too long to read: no number
        {"var_1024", {1, 1024}},                       // any other shape is ignored
    });
    // Six caches and six positions meet the expected 6 layers; counting the [1, 1024] output as a
    // position would make seven and fail the discovery.
    const PocketTtsLayerKeys keys =
        PocketTtsLayerKeys::discover(description, Kind::conditioner, 6, "cond_prefill");
    // The numbers 1, 3 and 5 encode layers 0, 1 and 2. The three names without a layer follow as
    // text, where "7" sorts before "x" and "n" before "z".
    EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_1_internal", "new_cache_3_internal", "new_cache_5_internal",
                                     "new_cache_7", "new_cache_x_internal", "zz_cache"}));
    // Text order would put var_10 before var_2. The twenty-digit number does not fit in 64 bits,
    // so that name joins var_a and var_b at the end.
    EXPECT_EQ(keys.positionKeys,
              (Names{"var_1", "var_2", "var_10", "position_99999999999999999999", "var_a", "var_b"}));
    EXPECT_FALSE(keys.vCacheKeys);
}

TEST(PocketTtsLayerKeysTest, ConditionerAndFlowModelOutputs) {
    std::vector<std::pair<std::string, Shape>> features{{"new_cache_1_a", kCache}, {"var_3", kPosition}};
    // The lambda is called at once, so this is a list and not a function; `features` itself stays
    // without flow outputs.
    const auto withTransformer = [&] {
        auto all = features;
        all.push_back({"hidden", kTransformer});
        return all;
    }();

    // The conditioner drops the flow outputs even when it has them.
    const auto conditioner =
        PocketTtsLayerKeys::discover(outputs(withTransformer), Kind::conditioner, 1, "cond_prefill");
    EXPECT_FALSE(conditioner.transformerOut);
    EXPECT_FALSE(conditioner.eosLogit);

    // The transformer output is found but no [1, 1, 1] output exists, and the message reports the
    // two separately.
    EXPECT_EQ(failure(outputs(withTransformer), Kind::flowLM, 1, "flowlm_step"),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    auto complete = withTransformer;
    // Two outputs of the end-of-speech shape are no error: the first one is taken.
    complete.push_back({"eos_a", kEos});
    complete.push_back({"eos_b", kEos});
    const auto flow = PocketTtsLayerKeys::discover(outputs(complete), Kind::flowLM, 1, "flowlm_step");
    EXPECT_EQ(flow.transformerOut, "hidden");
    EXPECT_EQ(flow.eosLogit, "eos_a");
    EXPECT_EQ(flow.cacheKeys, Names{"new_cache_1_a"});
}

TEST(PocketTtsLayerKeysTest, CountsThatDoNotMatchTheLayers) {
    std::vector<std::pair<std::string, Shape>> features;
    // The names carry 1, 3, 5, 7, 9 and 11, which encode layers 0 to 5.
    for (int i = 0; i < 6; ++i) features.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_t", kCache});
    for (int i = 0; i < 5; ++i) features.push_back({"var_" + std::to_string(i), kPosition});
    // The cache count agrees with the 6 layers here, so the check of positions against caches is
    // the one that fails.
    EXPECT_EQ(failure(outputs(features), Kind::conditioner, 6, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs");
    // With 24 layers both counts are wrong, and the cache message shows that the caches are
    // checked first.
    EXPECT_EQ(failure(outputs(features), Kind::conditioner, 24, "cond_prefill"),
              "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6");
}

TEST(PocketTtsLayerKeysTest, NeuralEngineNamesAreFixed) {
    const PocketTtsLayerKeys conditioner = PocketTtsLayerKeys::aneKeys(2, Kind::conditioner);
    EXPECT_EQ(conditioner.cacheKeys, (Names{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(conditioner.vCacheKeys, (Names{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(conditioner.positionKeys, (Names{"new_position0", "new_position1"}));
    EXPECT_FALSE(conditioner.transformerOut);
    EXPECT_FALSE(conditioner.eosLogit);
    const PocketTtsLayerKeys flow = PocketTtsLayerKeys::aneKeys(24, Kind::flowLM);
    // Layers are numbered from 0, so the last of 24 is 23.
    EXPECT_EQ(flow.cacheKeys.back(), "new_k_cache23");
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
}

}  // namespace
}  // namespace aurelon
