#include "aurelon/asr/cohere/CohereDecoding.h"

#include <gtest/gtest.h>

#include "aurelon/asr/cohere/CohereAsrError.h"
#include "aurelon/asr/cohere/CoherePipeline.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/cohere/CohereModelSet.h"

namespace aurelon {
namespace {

namespace tc = testing::cohere;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArrayDataType;
using Model = CohereAsrConfig::Model;

// The prompt of 2.0 in English: 13764 7 4 5 222 62.
const std::vector<int> kPrompt = CohereAsrConfig::promptSequence(
    Model::transcribe2, CohereAsrConfig::Language::english, CohereAsrConfig::TranscriptMode::clean);

std::vector<std::vector<float>> mel(int bands = 128, int frames = 3500, float value = 0.25f) {
    return std::vector<std::vector<float>>(static_cast<std::size_t>(bands),
                                           std::vector<float>(static_cast<std::size_t>(frames), value));
}

// An encoder and a decoder written into a folder and loaded.
struct Models {
    explicit Models(const tc::Script& script, tc::DecoderOptions decoder = {},
                    tc::EncoderOptions encoder = {}) {
        decoder.encoderFrames = encoder.frames;
        decoder.encoderHidden = encoder.hidden;
        decoder.fp16EncoderStates = encoder.fp16Output;
        tc::writeEncoder(folder.path(), encoder);
        tc::writeDecoder(folder.path(), script, decoder);
        this->encoder = MLModel::load(folder / "cohere_encoder.mlmodelc");
        this->decoder = MLModel::load(folder / tc::decoderFileName(decoder.variant));
        options = decoder;
    }

    // Encodes a window of `featureLength` valid frames and decodes it.
    CohereDecoding::DecodeOutput decode(int featureLength, const std::vector<int>& prompt, int maxNewTokens,
                                        float penalty = 1.0f, int ngram = 0,
                                        std::optional<int> validOverride = std::nullopt,
                                        std::stop_token stop = {}) const {
        const auto encoded = CohereDecoding::runEncoder(mel(), featureLength, *encoder, Model::transcribe2);
        return CohereDecoding::decodeCacheExternal(
            encoded.hidden, validOverride.value_or(encoded.encoderValidFrames), prompt, maxNewTokens, penalty,
            ngram, *decoder, options.layers, options.kvHeads, options.headDim, options.slots,
            options.fp16Cache ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32,
            options.variant != tc::Variant::v1, stop);
    }

    testing::TemporaryDirectory folder;
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<MLModel> decoder;
    tc::DecoderOptions options;
};

std::vector<int> counting(int from, int to) {
    std::vector<int> values;
    for (int v = from; v <= to; ++v) values.push_back(v);
    return values;
}

TEST(CohereDecodingTest, StepsFollowThePromptTheBudgetAndTheCache) {
    // The decoder answers with 1000 + the position it was run at: the tokens show which steps read logits.
    tc::DecoderOptions options;
    options.report = tc::Report::position;
    const Models models(tc::Script{}, options);
    struct Case {
        const char* name;
        std::vector<int> prompt;
        int maxNewTokens;
        std::vector<int> tokens;
    };
    const std::vector<int> longPrompt(109, 7);
    const Case cases[] = {
        {"budget 103: steps 0 to 107", kPrompt, 103, counting(1005, 1107)},
        {"the cache ends it first", kPrompt, 500, counting(1005, 1107)},
        {"budget 3", kPrompt, 3, counting(1005, 1007)},
        {"budget 0 still feeds the prompt", kPrompt, 0, {}},
        {"prompt longer than the cache", longPrompt, 10, {}},
        {"one-token prompt", {4}, 2, {1000, 1001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = models.decode(100, c.prompt, c.maxNewTokens);
        EXPECT_EQ(output.tokens, c.tokens);
        EXPECT_TRUE(output.hitCap);
    }
}

TEST(CohereDecodingTest, EndTokenStopsWithoutCap) {
    tc::Script script;
    const int row = 100 % tc::kRows;
    script.say(row, 62, {200, 201, 202});
    for (const auto variant : {tc::Variant::v3, tc::Variant::v2, tc::Variant::v1}) {
        for (const bool fp16Cache : {true, false}) {
            SCOPED_TRACE(tc::decoderFileName(variant) + (fp16Cache ? " fp16" : " fp32"));
            tc::DecoderOptions options;
            options.variant = variant;
            options.fp16Cache = fp16Cache;
            options.layers = 2;
            const Models models(script, options);
            // Caches carried, masks right: any fault shows as kFaultToken.
            auto output = models.decode(100, kPrompt, 103);
            EXPECT_EQ(output.tokens, (std::vector<int>{200, 201, 202}));
            EXPECT_FALSE(output.hitCap);
            // The end token first: nothing, not capped. Another row has no script.
            output = models.decode(101, kPrompt, 103);
            EXPECT_TRUE(output.tokens.empty());
            EXPECT_FALSE(output.hitCap);
        }
    }
}

TEST(CohereDecodingTest, MasksAsTheDecoderSawThem) {
    struct Case {
        tc::Variant variant;
        tc::Report report;
        std::optional<int> valid;
        std::vector<int> tokens;
    };
    const Case cases[] = {
        // Self masks: p + 1 open slots at step p, static or growing.
        {tc::Variant::v3, tc::Report::openSelfSlots, std::nullopt, {1006, 1007, 1008}},
        {tc::Variant::v1, tc::Report::openSelfSlots, std::nullopt, {1006, 1007, 1008}},
        // Cross mask: ceil(100 / 8) = 13 open frames; more than T opens all 438, a negative count none.
        {tc::Variant::v3, tc::Report::openCrossFrames, std::nullopt, {1013, 1013, 1013}},
        {tc::Variant::v3, tc::Report::openCrossFrames, 500, {1438, 1438, 1438}},
        {tc::Variant::v2, tc::Report::openCrossFrames, -4, {1000, 1000, 1000}},
        // The encoder got the feature length.
        {tc::Variant::v3, tc::Report::featureLength, std::nullopt, {1100, 1100, 1100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.report));
        tc::DecoderOptions options;
        options.variant = c.variant;
        options.report = c.report;
        options.layers = 1;
        const Models models(tc::Script{}, options);
        EXPECT_EQ(models.decode(100, kPrompt, 3, 1.0f, 0, c.valid).tokens, c.tokens);
    }
}

TEST(CohereDecodingTest, CachesRecordTheFedSequence) {
    // k_cache_0 keeps the token fed at each slot; the decoder reads back slot p - 5. After the prompt
    // the stream replays the fed sequence from its start.
    tc::DecoderOptions options;
    options.report = tc::Report::fedHistory;
    options.fp16Cache = false;
    options.echoLag = 5;
    const Models models(tc::Script{}, options);
    const auto output = models.decode(100, kPrompt, 8);
    EXPECT_EQ(output.tokens, (std::vector<int>{13764, 7, 4, 5, 222, 62, 13764, 7}));
}

TEST(CohereDecodingTest, LogitsOfEitherPrecisionAndShapeChooseTheSameTokens) {
    tc::Script script;
    script.say(100 % tc::kRows, 62, {300, 17, 4000 % tc::kScriptTokens, 511});
    struct Case {
        bool fp16Logits;
        std::vector<std::int64_t> shape;
        float penalty;
    };
    const Case cases[] = {
        {false, {}, 1.0f},  // straight from the model's output
        {true, {}, 1.0f},   // converted first
        {false, {16384}, 1.1f},
        {true, {1, 128, 128}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.shape) + (c.fp16Logits ? " fp16" : " fp32"));
        tc::DecoderOptions options;
        options.fp16Logits = c.fp16Logits;
        options.logitShape = c.shape;
        options.layers = 1;
        const Models models(script, options);
        const auto output = models.decode(100, kPrompt, 50, c.penalty);
        EXPECT_EQ(output.tokens, (std::vector<int>{300, 17, 4000 % tc::kScriptTokens, 511}));
    }
}

TEST(CohereDecodingTest, NoRepeatRuleJudgesTheTrueSuffix) {
    // The script alternates 200 201 forever; the runner-up of a token is the next id. With n = 3 the
    // history ends with the token just fed, so "200 201" followed by 200 is banned as soon as
    // "200 201" is the suffix again, and the runner-up takes its place.
    tc::Script script;
    script.say(100 % tc::kRows, 62, {200, 201}, true);
    script.say(100 % tc::kRows, 202, {});
    tc::DecoderOptions options;
    options.layers = 1;
    const Models models(script, options);
    EXPECT_EQ(models.decode(100, kPrompt, 30, 1.0f, 3).tokens,
              (std::vector<int>{200, 201, 200, 201, 201, 200, 202}));
    // Without the rule the script runs until the budget.
    const auto free = models.decode(100, kPrompt, 6, 1.0f, 0);
    EXPECT_EQ(free.tokens, (std::vector<int>{200, 201, 200, 201, 200, 201}));
    EXPECT_TRUE(free.hitCap);
    // n = 1 bans everything fed: at the third step both 200 and its runner-up 201 were fed, and the
    // lowest id of the remaining equal scores wins.
    EXPECT_EQ(models.decode(100, kPrompt, 3, 1.0f, 1).tokens, (std::vector<int>{200, 201, 0}));
}

TEST(CohereDecodingTest, RepetitionPenaltyReachesTheChoice) {
    // Scores 10 for the scripted token, 5 for the next id. A penalty above 2 makes a token fed before
    // lose to a runner-up not fed yet: 62 -> 200 -> 300 -> 200 would repeat 200 (10 / 3 < 5), so 201
    // comes instead, after which the script has nothing and the end token follows.
    tc::Script script;
    script.say(100 % tc::kRows, 62, {200, 300, 200});
    tc::DecoderOptions options;
    options.layers = 1;
    const Models models(script, options);
    const auto penalised = models.decode(100, kPrompt, 4, 3.0f, 0);
    EXPECT_EQ(penalised.tokens, (std::vector<int>{200, 300, 201}));
    EXPECT_FALSE(penalised.hitCap);
    EXPECT_EQ(models.decode(100, kPrompt, 4, 1.0f, 0).tokens, (std::vector<int>{200, 300, 200, 300}));
}

TEST(CohereDecodingTest, FailuresOfTheModelsAndCancellation) {
    tc::Script script;
    script.say(100 % tc::kRows, 62, {200, 201});
    struct Case {
        const char* missing;
        std::string message;
    };
    const Case cases[] = {
        {"logits", "Decoding failed: Decoder output missing 'logits'"},
        {"k_cache_0_out", "Decoding failed: Missing updated cache for layer 0"},
        {"v_cache_1_out", "Decoding failed: Missing updated cache for layer 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        tc::DecoderOptions options;
        options.layers = 2;
        options.missingOutput = c.missing;
        const Models models(script, options);
        try {
            models.decode(100, kPrompt, 10);
            FAIL() << "no error";
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.kind(), CohereAsrError::Kind::decodingFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }

    tc::DecoderOptions options;
    options.layers = 1;
    const Models models(script, options);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(models.decode(100, kPrompt, 10, 1.0f, 0, std::nullopt, stop.get_token()),
                 platform::dispatch::CancellationError);
}

TEST(CohereDecodingTest, EncoderInputsAndOutputsAreChecked) {
    tc::DecoderOptions options;
    options.layers = 1;
    const Models models(tc::Script{}, options);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> mel;
        std::string message;
    };
    const Case cases[] = {
        {"127 bands", mel(127),
         "Invalid input: Encoder needs 128 mel bands of 3500 frames, got 127 bands of 3500 frames"},
        {"129 bands", mel(129),
         "Invalid input: Encoder needs 128 mel bands of 3500 frames, got 129 bands of 3500 frames"},
        {"a short row",
         [] {
             auto m = mel();
             m[77].resize(3499);
             return m;
         }(),
         "Invalid input: Encoder needs 128 mel bands of 3500 frames, got 128 bands of 3499 frames"},
        {"no rows", {}, "Invalid input: Encoder needs 128 mel bands of 3500 frames, got 0 bands of 0 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CohereDecoding::runEncoder(c.mel, 100, *models.encoder, Model::transcribe2);
            FAIL() << "no error";
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }

    // Longer rows are fine: the first 3500 frames are taken.
    const auto wide =
        CohereDecoding::runEncoder(mel(128, 3600), 3500, *models.encoder, Model::transcribeMarch2026);
    EXPECT_EQ(wide.encoderValidFrames, 438);
    EXPECT_EQ(CohereDecoding::runEncoder(mel(), 100, *models.encoder, Model::transcribeMarch2026)
                  .encoderValidFrames,
              13);
    EXPECT_EQ(CohereDecoding::runEncoder(mel(), 100, *models.encoder, Model::transcribe2).encoderValidFrames,
              13);
    EXPECT_EQ(CohereDecoding::runEncoder(mel(), 0, *models.encoder, Model::transcribe2).encoderValidFrames,
              1);

    testing::TemporaryDirectory folder;
    tc::EncoderOptions missing;
    missing.missingOutput = true;
    tc::writeEncoder(folder.path(), missing);
    const auto broken = MLModel::load(folder / "cohere_encoder.mlmodelc");
    try {
        CohereDecoding::runEncoder(mel(), 100, *broken, Model::transcribe2);
        FAIL() << "no error";
    } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::encodingFailed);
        EXPECT_STREQ(e.what(), "Encoding failed: Encoder output missing 'hidden_states'");
    }
}

}  // namespace
}  // namespace aurelon
