/*
 * Drives the scripted encoder and decoder bundles through the model API and checks the numbers
 * they return, so that tests built on them can rely on their behaviour. The encoder is predicted
 * once per precision and compared with features computed here. The decoder is stepped by hand:
 * run() builds the inputs for one position, cachesOf() takes the updated caches from the outputs,
 * and these must go into the Step for the next position. Caches travel as one flat vector, k then
 * v for each layer, and every helper depends on that order. Breaking the hand-over on purpose has
 * to produce the fault token.
 */
#include "testing/cohere/CohereModelSet.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace {

namespace tc = testing::cohere;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// One decoder step fed by hand: the inputs a correct loop would give at position p, with caches given.
struct Step {
    // The defaults agree with each other: encoder frame t stands for mel frame 8t, so a feature
    // length of 100 covers frames 0 to 12, which makes 13 valid frames.
    int token = 0;
    int position = 0;
    int featureLength = 100;
    int validFrames = 13;
    // Needs two entries for each layer in DecoderOptions, since run() indexes it without a check.
    std::vector<std::shared_ptr<MLMultiArray>> caches;  // k0, v0, k1, v1, ...
    // Edits the finished self mask just before it becomes an input; when empty, the mask stays
    // correct.
    std::function<void(MLMultiArray& mask)> spoilMask;
};

// Builds every input from the options the decoder was written with, so names, shapes and element
// types match that bundle. The position must be below the slot count, because the static mask is
// filled up to and including it.
std::shared_ptr<platform::coreml::MLFeatureProvider> run(const MLModel& decoder,
                                                         const tc::DecoderOptions& options,
                                                         const Step& step) {
    // Both masks share the element type of the caches; the encoder states do not follow this
    // choice.
    const auto type = options.fp16Cache ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
    std::map<std::string, MLFeatureValue> inputs;
    inputs["input_id"] = MLFeatureValue(testing::makeIntArray({1, 1}, {step.token}));
    inputs["position_id"] = MLFeatureValue(testing::makeIntArray({1, 1}, {step.position}));
    // The decoder finds its script row in unit 0 of frame 0, so one value is enough and the other
    // states can stay 0.
    std::vector<float> states(static_cast<std::size_t>(options.encoderFrames * options.encoderHidden), 0.0f);
    states[0] = static_cast<float>(step.featureLength);
    inputs["encoder_hidden_states"] =
        MLFeatureValue(testing::makeArray({1, options.encoderFrames, options.encoderHidden}, states));
    std::vector<float> cross(static_cast<std::size_t>(options.encoderFrames), -10000.0f);
    for (int k = 0; k < step.validFrames; ++k) cross[static_cast<std::size_t>(k)] = 0.0f;
    inputs["cross_attention_mask"] =
        MLFeatureValue(testing::makeArray({1, 1, 1, options.encoderFrames}, cross, type));
    std::shared_ptr<MLMultiArray> mask;
    // The growing mask has position + 1 entries, all open. The static one always spans all slots:
    // with 12 slots at position 1 it is two zeros followed by ten times -10000.
    if (options.variant == tc::Variant::v1) {
        mask =
            testing::makeArray({1, 1, 1, step.position + 1},
                               std::vector<float>(static_cast<std::size_t>(step.position + 1), 0.0f), type);
    } else {
        std::vector<float> values(static_cast<std::size_t>(options.slots), -10000.0f);
        for (int k = 0; k <= step.position; ++k) values[static_cast<std::size_t>(k)] = 0.0f;
        mask = testing::makeArray({1, 1, 1, options.slots}, values, type);
    }
    if (step.spoilMask) step.spoilMask(*mask);
    inputs["attention_mask"] = MLFeatureValue(mask);
    for (int i = 0; i < options.layers; ++i) {
        const std::string layer = std::to_string(i);
        inputs["k_cache_" + layer] = MLFeatureValue(step.caches[2 * static_cast<std::size_t>(i)]);
        inputs["v_cache_" + layer] = MLFeatureValue(step.caches[2 * static_cast<std::size_t>(i) + 1]);
    }
    return decoder.prediction(MLDictionaryFeatureProvider(inputs));
}

// Caches for position 0, where no earlier step has left a marker to check. From position 1 on, the
// decoder answers them with the fault token.
std::vector<std::shared_ptr<MLMultiArray>> zeroCaches(const tc::DecoderOptions& options) {
    std::vector<std::shared_ptr<MLMultiArray>> caches;
    for (int k = 0; k < 2 * options.layers; ++k)
        caches.push_back(MLMultiArray::create(
            {1, options.kvHeads, options.slots, options.headDim},
            options.fp16Cache ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32));
    return caches;
}

// Collects the outputs in the order run() reads them back, so the result can go straight into the
// next Step. The shared pointers keep the arrays usable after the output provider is gone, as when
// the provider is a temporary.
std::vector<std::shared_ptr<MLMultiArray>> cachesOf(const platform::coreml::MLFeatureProvider& outputs,
                                                    int layers) {
    std::vector<std::shared_ptr<MLMultiArray>> caches;
    for (int i = 0; i < layers; ++i)
        for (const char* kind : {"k_cache_", "v_cache_"})
            caches.push_back(outputs.featureValue(kind + std::to_string(i) + "_out")->multiArrayValue());
    return caches;
}

// The chosen token: the index of the largest score.
int chosen(const platform::coreml::MLFeatureProvider& outputs) {
    // A step returns scores for a single position, so the index in the flat list is the token id.
    const auto scores = testing::ProgramRunner::values(outputs, "logits");
    return static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
}

// Unit 5 is read because it lies beyond the four units that carry something, and frame 437 because
// it is the last: 8 * 437 = 3496, still below 3500.
TEST(CohereModelSetTest, EncoderCarriesLengthMeanAndTheFirstAndLastBand) {
    testing::TemporaryDirectory tmp;
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half);
        tc::EncoderOptions options;
        options.hidden = 6;
        options.fp16Output = half;
        tc::writeEncoder(tmp.path() / (half ? "half" : "full"), options);
        auto encoder = MLModel::load(tmp.path() / (half ? "half" : "full") / "cohere_encoder.mlmodelc");
        std::vector<float> features(128 * 3500);
        // All values are multiples of 0.125 up to 2, which 16-bit floats hold exactly, so the band
        // checks can be strict in both precisions. Bands 0 and 127 differ by 0.25 (127 % 7 = 1),
        // so mixing them up shows: at t = 1 they give 0.375 and 0.625.
        for (int band = 0; band < 128; ++band)
            for (int frame = 0; frame < 3500; ++frame)
                features[static_cast<std::size_t>(band * 3500 + frame)] =
                    static_cast<float>(band % 7) * 0.25f + static_cast<float>(frame % 5) * 0.125f;
        // Twelve frames are not a whole number of the five-frame cycles, so their mean differs
        // from that of all 3500 by about 0.03. A mean that ignored the length would miss the 1e-3
        // tolerance.
        const int length = 12;
        double sum = 0;
        for (int band = 0; band < 128; ++band)
            for (int frame = 0; frame < length; ++frame)
                sum += features[static_cast<std::size_t>(band * 3500 + frame)];
        const auto outputs = encoder->prediction(MLDictionaryFeatureProvider(
            {{"input_features", MLFeatureValue(testing::makeArray({1, 128, 3500}, features))},
             {"feature_length", MLFeatureValue(testing::makeIntArray({1}, {length}))}}));
        const auto states = outputs->featureValue("hidden_states")->multiArrayValue();
        EXPECT_EQ(states->shape(), (std::vector<std::int64_t>{1, 438, 6}));
        EXPECT_EQ(states->dataType(), half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
        for (const int t : {0, 1, 200, 437}) {
            SCOPED_TRACE(t);
            EXPECT_EQ(states->value({0, t, 0}), length);
            EXPECT_NEAR(states->value({0, t, 1}), sum / (128.0 * length), 1e-3);
            EXPECT_FLOAT_EQ(states->value({0, t, 2}), features[static_cast<std::size_t>(8 * t)]);
            EXPECT_FLOAT_EQ(states->value({0, t, 3}), features[static_cast<std::size_t>(127 * 3500 + 8 * t)]);
            EXPECT_EQ(states->value({0, t, 5}), 0.0);
        }
    }
}

// Covers the static mask (v3) and the growing one (v1), each with both cache precisions. After one
// good step, its caches are reused correctly and then with one thing wrong at a time.
TEST(CohereModelSetTest, DecoderRecordsWhatWasFedAndFollowsTheScript) {
    testing::TemporaryDirectory tmp;
    tc::Script script;
    // 16000 samples are 100 mel frames, and 100 % 16 is row 4, the row the steps below select with
    // feature length 100. The script there runs 62, 200, 201, end token.
    script.say(tc::rowOf(100 * 160), 62, {200, 201});
    for (const auto variant : {tc::Variant::v3, tc::Variant::v1}) {
        for (const bool half : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(variant)) + (half ? " fp16" : " fp32"));
            tc::DecoderOptions options;
            options.variant = variant;
            options.layers = 2;
            options.fp16Cache = half;
            options.slots = 12;
            const auto folder = tmp.path() / (std::to_string(static_cast<int>(variant)) + (half ? "h" : "f"));
            tc::writeDecoder(folder, script, options);
            auto decoder = MLModel::load(folder / tc::decoderFileName(variant));

            Step first{62, 0, 100, 13, zeroCaches(options), {}};
            const auto out0 = run(*decoder, options, first);
            EXPECT_EQ(chosen(*out0), 200);
            const auto scores = testing::ProgramRunner::values(*out0, "logits");
            EXPECT_EQ(scores.size(), 16384u);
            EXPECT_EQ(scores[201], 5.0f);  // the runner-up
            auto caches = cachesOf(*out0, 2);
            // Reads the last head and an inner element, so the token must have been written across
            // the slot and not only at its start.
            EXPECT_EQ(caches[0]->value({0, 3, 0, 2}), 62.0);  // the fed token at slot 0
            // The marker is position + 1 + layer, which gives 1 and 2 here. Because layers differ,
            // the swapped caches below are detected.
            EXPECT_EQ(caches[1]->value({0, 0, 0, 0}), 1.0);   // layer 0's marker
            EXPECT_EQ(caches[3]->value({0, 0, 0, 0}), 2.0);   // layer 1's marker
            EXPECT_EQ(caches[0]->value({0, 0, 1, 0}), 0.0);

            Step second{200, 1, 100, 13, caches, {}};
            EXPECT_EQ(chosen(*run(*decoder, options, second)), 201);
            // Not carried: fresh caches at step 1.
            Step forgotten{200, 1, 100, 13, zeroCaches(options), {}};
            EXPECT_EQ(chosen(*run(*decoder, options, forgotten)), tc::kFaultToken);
            // Layers swapped.
            Step swapped{200, 1, 100, 13, {caches[2], caches[3], caches[0], caches[1]}, {}};
            EXPECT_EQ(chosen(*run(*decoder, options, swapped)), tc::kFaultToken);
            // A mask slot left open or closed wrongly.
            Step spoiled{200, 1, 100, 13, caches, [](MLMultiArray& mask) { mask.setValue(0, -10000.0); }};
            EXPECT_EQ(chosen(*run(*decoder, options, spoiled)), tc::kFaultToken);
            // Another row (feature length) has no script: the end token.
            Step otherRow{62, 0, 101, 13, zeroCaches(options), {}};
            // Length 101 selects row 5, which has no entries. The zero caches are valid at
            // position 0, so the result is the end token and not the fault token.
            EXPECT_EQ(chosen(*run(*decoder, options, otherRow)), tc::kEndToken);
        }
    }
}

// Each report is read at position 3, where slots 0 to 3 are open, hence 4 open slots. The second
// half checks that a failing row throws while another row of the same loaded decoder still
// answers.
TEST(CohereModelSetTest, DecoderReportsWhatItSawAndFailsForFailingRows) {
    testing::TemporaryDirectory tmp;
    struct Case {
        tc::Report report;
        int expected;
    };
    const Case cases[] = {
        {tc::Report::position, 1000 + 3},
        {tc::Report::openSelfSlots, 1000 + 4},
        {tc::Report::openCrossFrames, 1000 + 13},
        {tc::Report::featureLength, 1000 + 100},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.report));
        tc::DecoderOptions options;
        options.layers = 1;
        options.slots = 8;
        options.report = c.report;
        const auto folder = tmp.path() / std::to_string(n++);
        // The script can be empty because a report replaces it.
        tc::writeDecoder(folder, {}, options);
        auto decoder = MLModel::load(folder / tc::decoderFileName(options.variant));
        auto caches = zeroCaches(options);
        // Fills slots 0 to 2 with their markers first; without these steps the check at position 3
        // would give the fault token in place of the report.
        for (int p = 0; p < 3; ++p)
            caches = cachesOf(*run(*decoder, options, {7, p, 100, 13, caches, {}}), 1);
        EXPECT_EQ(chosen(*run(*decoder, options, {7, 3, 100, 13, caches, {}})), c.expected);
    }

    tc::Script failing;
    failing.failingRows.insert(tc::rowOf(100 * 160));
    tc::DecoderOptions options;
    options.layers = 1;
    options.slots = 8;
    tc::writeDecoder(tmp.path() / "failing", failing, options);
    auto decoder = MLModel::load(tmp.path() / "failing" / tc::decoderFileName(options.variant));
    EXPECT_THROW(run(*decoder, options, {7, 0, 100, 13, zeroCaches(options), {}}), std::exception);
    EXPECT_EQ(chosen(*run(*decoder, options, {7, 0, 101, 13, zeroCaches(options), {}})), tc::kEndToken);
}

}  // namespace
