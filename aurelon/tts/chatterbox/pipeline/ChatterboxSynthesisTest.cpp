// The pipeline over the scripted model set: the decode steers to the script only when the cache was
// seeded, written at cur_len and read back right and the guidance combined the rows right.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/ChatterboxModels.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxSynthesizer.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxModelSet.h"

namespace aurelon {
namespace {

namespace tc = testing::chatterbox;
using Kind = ChatterboxError::Kind;

constexpr float kCfg = 0.5f, kTemperature = 0.8f, kPenalty = 2.0f, kMinP = 0.05f, kTopP = 1.0f;

struct LoadedSet {
    testing::TemporaryDirectory folder{"voxtil-chatterbox"};
    std::shared_ptr<const ChatterboxModels> models;

    explicit LoadedSet(const tc::RepositoryOptions& options = {}) {
        tc::writeRepository(folder / Repo(Repo::chatterbox).folderName(), options);
        models = ChatterboxModels::load(folder.path(), {}, {}, tc::dimensions(options.widths));
    }

    ChatterboxSynthesizer::Result speak(std::string_view text, std::uint64_t seed = 42,
                                        std::string_view language = "en", float penalty = kPenalty) const {
        return ChatterboxSynthesizer(models).synthesize(text, language, kCfg, kTemperature, penalty, kMinP,
                                                        kTopP, seed);
    }
};

tc::RepositoryOptions scripted(std::vector<std::int32_t> tokens, bool followText = true) {
    tc::RepositoryOptions options;
    options.script.tokens = std::move(tokens);
    options.script.followText = followText;
    return options;
}

std::vector<std::int32_t> range(std::int32_t first, std::int32_t count) {
    std::vector<std::int32_t> out;
    for (std::int32_t k = 0; k < count; ++k) out.push_back(first + k);
    return out;
}

template <class F>
ChatterboxError errorOf(F&& f) {
    try {
        f();
    } catch (const ChatterboxError& error) {
        return error;
    }
    ADD_FAILURE() << "no ChatterboxError";
    return ChatterboxError::processingFailed("none");
}

TEST(ChatterboxSynthesisTest, SpeaksTheScriptAndTheSeedReproducesItsSamples) {
    // "hello world" is 15 ids with the tag and the frame tokens; the attention walks the text and the
    // stop token, script step 14, is allowed once it reaches the last three columns.
    auto tokens = range(100, 14);
    tokens.push_back(6562);
    const LoadedSet set(scripted(tokens));
    const auto result = set.speak("hello world", 42);
    EXPECT_EQ(result.speechTokenCount, 14);
    EXPECT_EQ(result.generatedTokenCount, 15);
    const auto expected = tc::expectedSamples(range(100, 14), 15, 25, 42);
    ASSERT_EQ(result.samples.size(), expected.size());
    for (std::size_t s = 0; s < expected.size(); ++s) ASSERT_FLOAT_EQ(result.samples[s], expected[s]) << s;
    EXPECT_GE(result.prefillSeconds, 0);
    EXPECT_GE(result.vocoderSeconds, 0);

    EXPECT_EQ(set.speak("hello world", 42).samples, result.samples);
    EXPECT_NE(set.speak("hello world", 43).samples, result.samples);

    // The working memory a synthesis leaves for the next (the flow's and vocoder's buffers, the
    // released noise and state arrays) goes back on request; managers ask when a synthesis ends.
    const std::size_t kept = set.models->idleResidentBytes();
    EXPECT_GT(kept, 5u << 20);
    EXPECT_GT(set.models->releaseIdleMemory(), 5u << 20);
    EXPECT_LE(set.models->idleResidentBytes(), 1u << 20) << kept;
    EXPECT_EQ(set.speak("hello world", 42).samples, result.samples);
}

TEST(ChatterboxSynthesisTest, AWiderSetWithTransformerLayersSpeaksTheSameScript) {
    // Several heads of more than four values, the marks in head 0, and layers whose attention reads
    // the state in place: the set the memory benchmark writes at the real widths, made small.
    auto tokens = range(100, 14);
    tokens.push_back(6562);
    auto options = scripted(tokens);
    options.widths = {.hidden = 32, .layers = 2, .heads = 2, .headDim = 8, .feedForward = 64};
    options.tables.width = options.voice.width = 32;
    const LoadedSet set(options);
    const auto result = set.speak("hello world", 42);
    EXPECT_EQ(result.samples, tc::expectedSamples(range(100, 14), 15, 25, 42));
    // The prefill runs once a synthesis: its working memory (about 600 KB here) is
    // not kept through the decode, the flow and the vocoder.
    EXPECT_LT(set.models->prefill->idleResidentBytes(), 256u << 10);
}

TEST(ChatterboxSynthesisTest, SingleFloatCacheOutputsSeedTheSameState) {
    auto options = scripted({100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 6562});
    options.script.halfCacheOutputs = false;
    const LoadedSet set(options);
    EXPECT_EQ(set.speak("hello world").speechTokenCount, 14);
}

TEST(ChatterboxSynthesisTest, TokensOutsideTheSpeechCodesAreFedBackButNotKept) {
    // "A" is 5 ids: the stop token is never suppressed and the held attention never completes.
    const LoadedSet set(scripted({100, 6561, 101, 7000, 8193, 102, 6562}, false));
    const auto result = set.speak("A", 9, "en", 1.0f);
    EXPECT_EQ(result.speechTokenCount, 3);
    EXPECT_EQ(result.generatedTokenCount, 7);
    EXPECT_EQ(result.samples, tc::expectedSamples({100, 101, 102}, 7, 25, 9));
    // 6561 opens every generation, so the penalty halves it below the decoy, which is drawn and kept.
    const auto penalised = set.speak("A", 9);
    EXPECT_EQ(penalised.samples, tc::expectedSamples({100, 4000, 101, 102}, 7, 25, 9));
}

TEST(ChatterboxSynthesisTest, AStopTokenFirstLeavesNoSpeech) {
    const LoadedSet set(scripted({6562}, false));
    const auto error = errorOf([&] { set.speak("A"); });
    EXPECT_EQ(error.kind(), Kind::processingFailed);
    EXPECT_STREQ(error.what(), "Chatterbox synthesis failed: no speech tokens generated");
}

TEST(ChatterboxSynthesisTest, ThePrefillWindowBoundsTheTextAndTheContextBoundsTheLoop) {
    const LoadedSet set(scripted({}, false));
    // 216 letters and the full stop: the tag, 217 text ids and the two frame tokens make n 220, L 256.
    const std::string fits = std::string(216, 'a') + ".";
    const auto atLimit = errorOf([&] { set.speak(fits); });
    EXPECT_EQ(atLimit.kind(), Kind::generationTooLong);
    EXPECT_EQ(atLimit.tokens(), 767);  // 1023 − 256 steps, none of them a stop
    EXPECT_EQ(atLimit.max(), 475);
    const auto tooLong = errorOf([&] { set.speak("a" + fits); });
    EXPECT_EQ(tooLong.kind(), Kind::textTooLong);
    EXPECT_EQ(tooLong.tokens(), 221);
    EXPECT_EQ(tooLong.max(), 220);

    const auto unsupported = errorOf([&] { set.speak("hello", 1, "zh"); });
    EXPECT_EQ(unsupported.kind(), Kind::unsupportedLanguage);
    EXPECT_EQ(unsupported.detail(), "zh");
}

TEST(ChatterboxSynthesisTest, AShortContextStopsAtTheNewTokenLimit) {
    auto options = scripted({}, false);
    options.voice.condRows = 10;
    const LoadedSet set(options);
    // "Hi." is 6 ids: L = 10 + 6 + 2 = 18, so the limit is 1000 tokens, not 1023 − 18.
    const auto error = errorOf([&] { set.speak("Hi"); });
    EXPECT_EQ(error.kind(), Kind::generationTooLong);
    EXPECT_EQ(error.tokens(), 1000);
}

TEST(ChatterboxSynthesisTest, TheFlowBucketHoldsThePromptAndTheSpeech) {
    for (const std::int32_t speech : {350, 351}) {
        SCOPED_TRACE(speech);
        auto tokens = range(100, speech);
        tokens.push_back(6562);
        auto options = scripted(tokens, false);
        options.voice.promptTokens = 150;
        options.voice.promptFeatRows = 300;
        const LoadedSet set(options);
        if (speech == 350) {
            const auto result = set.speak("A");
            EXPECT_EQ(result.speechTokenCount, 350);
            EXPECT_EQ(result.samples.size(), 350u * 960);
        } else {
            const auto error = errorOf([&] { set.speak("A"); });
            EXPECT_EQ(error.kind(), Kind::generationTooLong);
            EXPECT_EQ(error.tokens(), 351);
            EXPECT_EQ(error.max(), 350);
        }
    }
}

TEST(ChatterboxSynthesisTest, AWeightTemperatureOrPenaltyThatIsNoNumberIsRefusedBeforeTheModelsRun) {
    // Unchecked, each of the three left every probability not a number: every draw fell to token 0 and
    // the loop ran to its limit, or stopped on the repeated token after a little noise. Min-p and top-p
    // that are no number leave their stages off, as before.
    auto tokens = range(100, 14);
    tokens.push_back(6562);
    const LoadedSet set(scripted(tokens));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float cfg, temperature, penalty, minP, topP;
        bool refused;
    };
    const Case cases[] = {
        {"cfgWeight", nan, kTemperature, kPenalty, kMinP, kTopP, true},
        {"temperature", kCfg, nan, kPenalty, kMinP, kTopP, true},
        {"repetitionPenalty", kCfg, kTemperature, nan, kMinP, kTopP, true},
        {"minP", kCfg, kTemperature, kPenalty, nan, kTopP, false},
        {"topP", kCfg, kTemperature, kPenalty, kMinP, nan, false},
        {"temperature 0", kCfg, 0.0f, kPenalty, kMinP, kTopP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto speak = [&] {
            return ChatterboxSynthesizer(set.models)
                .synthesize("hello world", "en", c.cfg, c.temperature, c.penalty, c.minP, c.topP, 42);
        };
        if (!c.refused) {
            EXPECT_EQ(speak().speechTokenCount, 14);
            continue;
        }
        const auto error = errorOf(speak);
        EXPECT_EQ(error.kind(), Kind::processingFailed);
        EXPECT_EQ(std::string(error.what()),
                  std::string("Chatterbox synthesis failed: ") + c.name + " is not a number");
    }
}

TEST(ChatterboxSynthesisTest, MissingOrShortDecodeOutputsFailNamingThem) {
    struct Case {
        const char* name;
        std::int64_t logitValues;
        bool alignment;
        const char* message;
    };
    const Case cases[] = {
        {"short logits", 16000, true,
         "Chatterbox synthesis failed: decode output \"logits\" holds 16000 values, fewer than 16388"},
        {"no alignment", 16388, false, "Chatterbox synthesis failed: decode outputs missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = scripted({100, 101, 6562}, false);
        options.script.decodeLogitValues = c.logitValues;
        options.script.decodeAlignment = c.alignment;
        const LoadedSet set(options);
        const auto error = errorOf([&] { set.speak("A"); });
        EXPECT_STREQ(error.what(), c.message);
    }
}

TEST(ChatterboxSynthesisTest, ThePrefillWindowHoldsConditioningTextAndTwoStarts) {
    const LoadedSet set;
    const ChatterboxSynthesizer synthesizer(set.models);
    const auto ids = synthesizer.textIds("hello world", "en");
    EXPECT_EQ(ids, synthesizer.textIds("hello world", ChatterboxSynthesizer::acceptedLanguage("EN")));
    ASSERT_EQ(ids.size(), 15u);
    EXPECT_EQ(ids.front(), 255);
    EXPECT_EQ(ids[1], tc::kLanguageTagBase + 4);  // "[en]", fifth of the sorted codes
    EXPECT_EQ(ids.back(), 0);

    const auto window = synthesizer.buildPrefillEmbeds(ids);
    ASSERT_EQ(window->shape(), (std::vector<std::int64_t>{2, 256, 16}));
    const float* w = window->data<float>();
    const auto& t = set.models->tables;
    const auto& cond = set.models->voice.condEmb;
    const auto at = [&](std::int64_t row, std::int64_t p, std::int64_t d) {
        return w[(row * 256 + p) * 16 + d];
    };
    const auto table = [](const ChatterboxTables::Table& table, std::int64_t r, std::int64_t d) {
        return table.values[static_cast<std::size_t>(r * table.cols + d)];
    };
    const std::int64_t n = 15, nc = 34, length = nc + n + 2;
    for (std::int64_t d = 0; d < 16; ++d) {
        SCOPED_TRACE(d);
        for (std::int64_t row = 0; row < 2; ++row) {
            for (std::int64_t p = 0; p < nc; ++p) ASSERT_EQ(at(row, p, d), table(cond, p, d));
            for (std::int64_t p : {nc + n, nc + n + 1})
                ASSERT_EQ(at(row, p, d), table(t.speechEmb, 6561, d) + table(t.speechPos, 0, d));
            for (std::int64_t p = length; p < 256; ++p) ASSERT_EQ(at(row, p, d), 0.0f);
        }
        for (std::int64_t k = 0; k < n; ++k) {
            ASSERT_EQ(at(0, nc + k, d),
                      table(t.textEmb, ids[static_cast<std::size_t>(k)], d) + table(t.textPos, k, d));
            ASSERT_EQ(at(1, nc + k, d), table(t.textPos, k, d));
        }
    }
}

}  // namespace
}  // namespace aurelon
