/*
 * Checks the pairing of state inputs with outputs on descriptions built in memory, so no model has
 * to be loaded. The helpers turn lists of names and shapes into a description and a DiscoveryError
 * into its message. One test covers a successful pairing where names, numbers and the fixed order
 * all matter, and the other covers both kinds of failure and a decoder without states.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModelDescription.h"

namespace aurelon {
namespace {

using platform::coreml::MLFeatureDescription;
using platform::coreml::MLModelDescription;
using platform::coreml::MLMultiArrayConstraint;
using Pair = PocketTtsMimiKeys::StatePair;
using Shape = std::vector<std::int64_t>;
using Features = std::vector<std::pair<std::string, Shape>>;

const Shape kAudio{1, 1, 1920};
// One shape shared by several states, so that shape alone cannot decide the pairs.
const Shape kConv{1, 32, 2};

MLFeatureDescription feature(const std::string& name, const Shape& shape) {
    MLFeatureDescription description;
    description.name = name;
    description.multiArrayConstraint = MLMultiArrayConstraint{shape, {}, {}};
    return description;
}

MLModelDescription decoder(const Features& inputs, const Features& outputs) {
    MLModelDescription description;
    for (const auto& [name, shape] : inputs) description.inputDescriptionsByName[name] = feature(name, shape);
    // Outputs are also listed in outputNames, because discover takes the first audio-shaped output
    // in that order; inputs need no such list.
    for (const auto& [name, shape] : outputs) {
        description.outputDescriptionsByName[name] = feature(name, shape);
        description.outputNames.push_back(name);
    }
    return description;
}

// Gives the message of a DiscoveryError, or "discovered" when the pairing succeeds, so one text
// comparison covers both outcomes.
std::string failure(const MLModelDescription& description) {
    try {
        PocketTtsMimiKeys::discover(description);
    } catch (const PocketTtsMimiKeys::DiscoveryError& error) {
        return error.what();
    }
    return "discovered";
}

TEST(PocketTtsMimiKeysTest, StatesPairByNameThenByRankOfTheirShape) {
    const auto keys = PocketTtsMimiKeys::discover(
        decoder({{"latent", {1, 32}},
                 {"res0_conv0_prev", kConv},
                 {"conv0_prev", kConv},
                 {"attn0_cache", kConv},
                 {"extra_flag", {1}}},  // not a state of the fixed order: a shape but no pair
                {{"var_31", kConv},
                 {"audio", kAudio},
                 {"attn0_cache", kConv},
                 {"var_7", kConv},
                 {"var_90", kAudio}}));
    // var_90 has the audio shape too but comes later in the list.
    EXPECT_EQ(keys.audioOutput, "audio");
    // The same-name pair is taken whatever else has the shape; of the other two, the input first in
    // the fixed order (conv0_prev) gets the output ending in 7, not "var_31" that text order puts first.
    EXPECT_EQ(keys.stateMapping,
              (std::vector<Pair>{
                  {"attn0_cache", "attn0_cache"}, {"conv0_prev", "var_7"}, {"res0_conv0_prev", "var_31"}}));
    // Five inputs less "latent" leave four shapes, one more than there are pairs because of
    // extra_flag.
    EXPECT_EQ(keys.stateShapes.size(), 4u);
    EXPECT_EQ(keys.stateShapes.at("extra_flag"), Shape{1});
    EXPECT_FALSE(keys.stateShapes.count("latent"));
}

TEST(PocketTtsMimiKeysTest, FailuresNameTheMissingPiece) {
    // [1, 1920] holds as many values as the audio shape but has another rank, so it does not count
    // as audio.
    EXPECT_EQ(failure(decoder({{"latent", {1, 32}}}, {{"samples", {1, 1920}}})),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    // conv0_first could pair with var_1, but conv0_prev comes earlier in the fixed order and [1,
    // 32, 3] differs from its shape in the last dimension, so the whole discovery fails there.
    EXPECT_EQ(failure(decoder({{"latent", {1, 32}}, {"conv0_prev", kConv}, {"conv0_first", {1}}},
                              {{"audio", kAudio}, {"var_1", {1}}, {"var_2", {1, 32, 3}}})),
              "PocketTTS Mimi decoder: no output of shape [1, 32, 2] for state input 'conv0_prev'");
    // A decoder without state inputs has nothing to pair.
    EXPECT_TRUE(PocketTtsMimiKeys::discover(decoder({{"latent", {1, 32}}}, {{"audio", kAudio}}))
                    .stateMapping.empty());
}

}  // namespace
}  // namespace aurelon
