// The unified sets on the CPU runtime: the spelled audio names the scripted symbols frame by frame in
// every window the streaming recogniser plans, the models carry the required names and shapes, the
// prompt reaches the output, and the failing symbols fail.

#include <gtest/gtest.h>

#include <random>

#include "aurelon/asr/parakeet/unified/UnifiedFeatureProviders.h"
#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"
#include "aurelon/asr/parakeet/unified/UnifiedStreamingWindower.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/unified/UnifiedModelSet.h"
#include "testing/unified/UnifiedTones.h"

namespace testing::unified {
namespace {

namespace fs = std::filesystem;
using aurelon::UnifiedConfig;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A symbol's place in this list is the tone number that spells it: tones 0 to 11 give tokens 100
// to 111 with probabilities 0.5 to 0.83, tone 12 the prompt and tone 13 the failure. Inserting a
// symbol earlier shifts the numbers that the tests below pass to spell().
ModelSetScript script() {
    ModelSetScript s;
    for (std::int32_t tone = 0; tone < 12; ++tone)
        s.symbols.push_back(Symbol::token(100 + tone, 0.5f + 0.03f * tone));
    s.symbols.push_back(Symbol::promptId());
    s.symbols.push_back(Symbol::failEncoder());
    return s;
}

// Both arrays are shared pointers, so they stay readable after encode() has dropped the prediction
// that held them.
struct Encoded {
    std::shared_ptr<MLMultiArray> encoder, length;
};

// Runs one window through mel extraction and the encoder. validCount says how many leading samples
// are real; the rest of the window is padding. The cast of the prediction is unchecked at run
// time, so the model has to return a dictionary provider.
Encoded encode(const MLModel& model, const aurelon::UnifiedMelExtractor& extractor,
               std::span<const float> window, std::int64_t validCount,
               std::shared_ptr<MLMultiArray> prompt = nullptr) {
    const auto features = extractor.features(window, validCount);
    const aurelon::UnifiedEncoderFeatureProvider input(features.mel, features.length, std::move(prompt));
    const auto output = std::static_pointer_cast<MLDictionaryFeatureProvider>(model.prediction(input));
    return {output->multiArray("encoder"), output->multiArray("encoder_length")};
}

// The order is left, chunk, right, and has to match the fields of Geometry, because the aggregate
// is filled by position.
Geometry geometryOf(const UnifiedConfig& config) {
    return {config.leftFrames(), config.chunkFrames(), config.rightFrames()};
}

// Plays the part of the streaming recogniser: it takes the planned windows, reads the frames that
// are new in each and moves decodedFrames on. The frames collected from all windows must then
// equal the script.
TEST(UnifiedModelSetTest, TheAudioSpellsTheSymbolOfEveryDecodedFrameInEveryWindow) {
    TemporaryDirectory folder("unified-set");
    // Tones held for one to three frames with one to four frames of background between them.
    std::mt19937 random(17);
    // Frame 0 stays background because writing starts at index 1. The engine's raw output is
    // reduced with %, not with a library distribution, so the seed gives the same script with
    // every standard library. The range 0 to 11 keeps the prompt and failing tones out.
    std::vector<int> frames(120, -1);
    for (std::size_t at = 1; at < frames.size();) {
        const int tone = static_cast<int>(random() % 12);
        for (std::size_t held = 1 + random() % 3; held > 0 && at < frames.size(); --held) frames[at++] = tone;
        at += 1 + random() % 4;
    }
    const auto audio = spell(frames);
    for (const auto& config :
         {UnifiedConfig::parakeetUnified320ms(), UnifiedConfig::parakeetUnified640ms(),
          UnifiedConfig::parakeetUnified1120ms(), UnifiedConfig::parakeetUnified2080ms()}) {
        SCOPED_TRACE(config.contextSuffix());
        ModelSetOptions options;
        options.geometry = geometryOf(config);
        const auto written = writeModelSet(folder / config.contextSuffix(), script(), options);
        const auto model = MLModel::load(written.folder / fileNamesOf(options).encoder);
        const auto extractor = aurelon::UnifiedMelExtractor::make(128, config.windowSamples());
        aurelon::UnifiedStreamingWindower windower(config);
        const std::int64_t T = options.geometry.frames();
        // The start value -2 is neither a tone nor the -1 of background, so a frame that no window
        // decoded shows up in the final comparison.
        std::vector<int> heard(frames.size(), -2);
        // The buffer grows by odd amounts, and the stream ends with the final flush.
        for (std::int64_t available = 0; !windower.finalFlushEmitted;) {
            // The script makes 120 * 1280 = 153,600 samples. 51 steps reach 153,000 and the clamp
            // cuts the 52nd to 600, which turns final on. A step of 3,000 is no multiple of the
            // 1,280-sample frame, so the buffer mostly ends inside a frame.
            available = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), available + 3'000);
            const bool final = available == static_cast<std::int64_t>(audio.size());
            while (const auto plan = windower.nextWindow(available, final)) {
                // The window has its full size from the start, so a shorter plan leaves zeros at
                // the end. A plan longer than windowSamples() would make the copy write past the
                // vector.
                std::vector<float> window(static_cast<std::size_t>(config.windowSamples()), 0.0f);
                std::copy(audio.begin() + plan->startSample, audio.begin() + plan->endSample, window.begin());
                const std::int64_t real = plan->endSample - plan->startSample;
                const auto out = encode(*model, extractor, window, real);
                ASSERT_EQ(out.encoder->shape(), (std::vector<std::int64_t>{1, kSmallWidth, T}));
                const std::int64_t length = out.length->data<std::int32_t>()[0];
                // Whole hops of 160 samples, then groups of eight rounded up: 3,000 samples are 18
                // hops, and (18 + 7) / 8 gives 3 frames.
                ASSERT_EQ(length, (real / 160 + 7) / 8);
                // Both bounds count from the window's start, and the look-ahead frames at the end
                // are left for a later window. With startFrame 10, decodedFrames 80, length 74 and
                // 2 look-ahead frames, t runs over 70 and 71, which are stream frames 80 and 81,
                // and decodedFrames becomes 82.
                const std::int64_t first = windower.decodedFrames - plan->startFrame;
                const std::int64_t last = length - plan->lookAheadFrames;
                for (std::int64_t t = std::max<std::int64_t>(first, 0); t < last; ++t) {
                    const auto global = static_cast<std::size_t>(plan->startFrame + t);
                    const double token = out.encoder->value({0, 0, t});
                    // Channel 0 holds the token id as a number, so taking off the 100 added in
                    // script() gives the tone back, and blank becomes the script's -1.
                    const int tone = token == kParakeetBlank ? -1 : static_cast<int>(token) - 100;
                    // The rounded-up length can reach past the script, and such frames have no
                    // entry to fill.
                    if (global < heard.size()) heard[global] = tone;
                    if (token != kParakeetBlank) {
                        // Channel 2 holds the symbol's probability. The script computes it in
                        // float and this line in double, hence the tolerance.
                        EXPECT_NEAR(out.encoder->value({0, 2, t}), 0.5 + 0.03 * tone, 1e-6);
                    }
                    EXPECT_EQ(out.encoder->value({0, 1, t}), kParakeetBlank);
                }
                // Without the condition, a window that brings no new frame could move
                // decodedFrames backwards and have frames decoded twice.
                if (first < last) windower.decodedFrames = plan->startFrame + last;
            }
        }
        EXPECT_EQ(heard, frames);
    }
}

TEST(UnifiedModelSetTest, ModelsCarryTheRequiredNamesTypesAndShapes) {
    TemporaryDirectory folder("unified-set");
    // One row of expectations. Both streaming rows have eight mel frames per encoder frame plus
    // one: 74 * 8 + 1 = 593 and 96 * 8 + 1 = 769. The offline rows don't follow this, as 187 * 8 +
    // 1 is 1497.
    struct Case {
        ModelSetOptions options;
        FileNames names;
        std::int64_t melFrames, frames;
        bool prompt;
    };
    ModelSetOptions nemotron;
    nemotron.family = Family::nemotron;
    nemotron.geometry = {70, 13, 13};
    nemotron.fp16Encoder = true;
    ModelSetOptions offline;
    offline.offline = true;
    // The copy keeps the streaming geometry 70, 13, 13, yet its row expects neither those numbers
    // in the name nor 96 frames: offline overrides the geometry.
    ModelSetOptions nemotronOffline = nemotron;
    nemotronOffline.offline = true;
    const Case cases[] = {
        {{},
         {"parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc", "parakeet_unified_decoder.mlmodelc",
          "parakeet_unified_joint_decision_single_step.mlmodelc"},
         593,
         74,
         false},
        {nemotron,
         {"nemotron_unified_encoder_streaming_70_13_13.mlmodelc", "nemotron_unified_decoder.mlmodelc",
          "nemotron_unified_joint_decision_single_step.mlmodelc"},
         769,
         96,
         true},
        // The offline encoders hear 15 s: 1501 mel frames, 187 encoder frames.
        {offline,
         {"parakeet_unified_encoder_int8.mlmodelc", "parakeet_unified_decoder.mlmodelc",
          "parakeet_unified_joint_decision_single_step.mlmodelc"},
         1501,
         187,
         false},
        {nemotronOffline,
         {"nemotron_unified_encoder.mlmodelc", "nemotron_unified_decoder.mlmodelc",
          "nemotron_unified_joint_decision_single_step.mlmodelc"},
         1501,
         187,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.encoder);
        // The four encoder names differ while decoder and joint names repeat, so a folder named
        // after the encoder keeps the sets apart.
        const fs::path set = folder / c.names.encoder;
        const auto written = writeModelSet(set, script(), c.options);
        // Vectors are compared element by element, so the order of the listed files counts too.
        EXPECT_EQ(written.files,
                  (std::vector<std::string>{c.names.encoder, c.names.decoder, c.names.jointDecision,
                                            "vocab.json", "metadata.json"}));
        // The description is copied into a local, so it outlives the model loaded for this one
        // expression. at() throws on a missing name and so fails the test; only prompt_id, which
        // may be absent, is looked up with count().
        const auto encoder = MLModel::load(set / c.names.encoder)->modelDescription();
        EXPECT_EQ(encoder.inputDescriptionsByName.at("mel").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, 128, c.melFrames}));
        EXPECT_EQ(encoder.inputDescriptionsByName.at("mel_length").multiArrayConstraint->dataType,
                  MLMultiArrayDataType::int32);
        EXPECT_EQ(encoder.inputDescriptionsByName.count("prompt_id"), c.prompt ? 1u : 0u);
        EXPECT_EQ(encoder.outputDescriptionsByName.at("encoder").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, kSmallWidth, c.frames}));
        EXPECT_EQ(encoder.outputDescriptionsByName.at("encoder_length").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1}));
        const auto decoder = MLModel::load(set / c.names.decoder)->modelDescription();
        for (const char* state : {"h_in", "c_in"})
            EXPECT_EQ(decoder.inputDescriptionsByName.at(state).multiArrayConstraint->shape,
                      (std::vector<std::int64_t>{2, 1, 640}));
        EXPECT_EQ(decoder.inputDescriptionsByName.at("targets").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, 1}));
        EXPECT_EQ(decoder.outputNames, (std::vector<std::string>{"decoder", "h_out", "c_out"}));
        EXPECT_EQ(decoder.outputDescriptionsByName.at("decoder").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, 640, 1}));
        const auto joint = MLModel::load(set / c.names.jointDecision)->modelDescription();
        EXPECT_EQ(joint.outputNames, (std::vector<std::string>{"token_id", "token_prob"}));
        EXPECT_EQ(joint.outputDescriptionsByName.at("token_id").multiArrayConstraint->dataType,
                  MLMultiArrayDataType::int32);
        EXPECT_EQ(joint.inputDescriptionsByName.at("encoder_step").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, kSmallWidth, 1}));
    }
}

TEST(UnifiedModelSetTest, PromptShortfallAndFailingSymbols) {
    TemporaryDirectory folder("unified-set");
    const auto config = UnifiedConfig::parakeetUnified320ms();
    // The sets below keep the default geometry, so the extractor has to be built for the window
    // that fits its 74 frames.
    const auto extractor = aurelon::UnifiedMelExtractor::make(128, config.windowSamples());
    // Frames: background, the prompt tone (12), background, tone 0.
    std::vector<float> window = spell({-1, 12, -1, 0, -1, -1});
    window.resize(static_cast<std::size_t>(config.windowSamples()), 0.0f);
    // Taken from the script's six frames, not from window.size(), which includes the padding by
    // now.
    const std::int64_t real = 6 * kFrameSamples;

    ModelSetOptions nemotron;
    nemotron.family = Family::nemotron;
    writeModelSet(folder / "nemotron", script(), nemotron);
    const auto model = MLModel::load(folder / "nemotron" / fileNamesOf(nemotron).encoder);
    auto prompt = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    // 9 lies outside the scripted tokens 100 to 111, so finding it in the output shows that it
    // came from the prompt.
    prompt->data<std::int32_t>()[0] = 9;
    const auto out = encode(*model, extractor, window, real, prompt);
    EXPECT_EQ(out.encoder->value({0, 0, 1}), 9);
    EXPECT_EQ(out.encoder->value({0, 0, 3}), 100);
    EXPECT_EQ(out.encoder->value({0, 0, 2}), kNemotronBlank);
    // The Nemotron encoder needs its prompt.
    EXPECT_THROW(encode(*model, extractor, window, real), platform::coreml::MLModelError);

    ModelSetOptions shortfall;
    shortfall.lengthShortfall = 2;
    writeModelSet(folder / "parakeet", script(), shortfall);
    const auto parakeet = MLModel::load(folder / "parakeet" / fileNamesOf(shortfall).encoder);
    const auto plain = encode(*parakeet, extractor, window, real);
    // Six valid frames less the shortfall of 2.
    EXPECT_EQ(plain.length->data<std::int32_t>()[0], 4);
    EXPECT_EQ(plain.encoder->value({0, 0, 1}), 0);  // no prompt input: the prompt symbol writes 0
    // 100 samples are less than one hop and give 0 frames; the shortfall must not push the length
    // below zero.
    EXPECT_EQ(encode(*parakeet, extractor, window, 100).length->data<std::int32_t>()[0], 0);

    // The failing tone fails the encoder only where it sounds.
    std::vector<float> failing = spell({-1, 13, -1});
    failing.resize(window.size(), 0.0f);
    EXPECT_THROW(encode(*parakeet, extractor, failing, 3 * kFrameSamples), platform::coreml::MLModelError);
    // The samples are the same as above, but the valid count ends after frame 0, before the
    // failing tone in frame 1. The encoder must go by the length, not by what the padding holds.
    EXPECT_NO_THROW(encode(*parakeet, extractor, failing, kFrameSamples));
}

// Wide layers and added encoder work may change the cost of a set but not its decisions, so the
// same window goes through both sets and the results are compared.
TEST(UnifiedModelSetTest, RealWidthsDecideAlike) {
    TemporaryDirectory folder("unified-set");
    ModelSetOptions real;
    real.realWidths = true;
    real.encoderWorkLayers = 1;
    real.encoderWorkWidth = 256;
    writeModelSet(folder / "real", script(), real);
    writeModelSet(folder / "small", script(), {});
    const auto config = UnifiedConfig::parakeetUnified320ms();
    const auto extractor = aurelon::UnifiedMelExtractor::make(128, config.windowSamples());
    std::vector<float> window = spell({-1, 3, 3, -1, 7, -1, 11});
    window.resize(static_cast<std::size_t>(config.windowSamples()), 0.0f);
    const auto big =
        encode(*MLModel::load(folder / "real" / fileNamesOf(real).encoder), extractor, window, 7 * 1280);
    const auto small =
        encode(*MLModel::load(folder / "small" / fileNamesOf({}).encoder), extractor, window, 7 * 1280);
    // Fixes the bounds of the loop below, which also compares the 67 frames after the 7 valid
    // ones. Only the first three channels are compared, and exactly, since both sets should write
    // the same numbers there.
    ASSERT_EQ(big.encoder->shape(), (std::vector<std::int64_t>{1, kRealWidth, 74}));
    for (std::int64_t t = 0; t < 74; ++t)
        for (std::int64_t f = 0; f < 3; ++f)
            ASSERT_EQ(big.encoder->value({0, f, t}), small.encoder->value({0, f, t}));
    const auto joint = MLModel::load(folder / "real" / fileNamesOf(real).jointDecision)->modelDescription();
    EXPECT_EQ(joint.inputDescriptionsByName.at("encoder_step").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, kRealWidth, 1}));
}

}  // namespace
}  // namespace testing::unified
