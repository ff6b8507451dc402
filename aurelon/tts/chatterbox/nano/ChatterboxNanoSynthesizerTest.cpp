// The Nano pipeline over the scripted model set: the decode steers to the script only when the cache
// was seeded, written at cur_len and read back right, and stops once it has spoken as many tokens as
// the text has ids.

#include "aurelon/tts/chatterbox/nano/ChatterboxNanoSynthesizer.h"

#include <gtest/gtest.h>

#include <string>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoModels.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxModelSet.h"
#include "testing/chatterbox/ChatterboxNanoModelSet.h"

namespace aurelon {
namespace {

namespace tc = testing::chatterbox;
using Kind = ChatterboxError::Kind;
using Capacity = ChatterboxNanoOutputCapacity;

constexpr float kTemperature = 0.8f, kTopP = 0.95f, kPenalty = 1.2f;
constexpr std::int64_t kTopK = 1000;

struct LoadedSet {
    testing::TemporaryDirectory folder{"voxtil-chatterbox-nano"};
    std::shared_ptr<const ChatterboxNanoModels> models;

    explicit LoadedSet(const tc::NanoRepositoryOptions& options = {},
                       Capacity capacity = Capacity::standard) {
        tc::writeNanoRepository(folder / Repo(Repo::chatterboxNano).folderName(), options);
        models = ChatterboxNanoModels::load(folder.path(), capacity, {}, {}, tc::nanoDimensions(options.widths));
    }

    ChatterboxNanoSynthesizer::Result speak(std::string_view text, std::uint64_t seed = 42) const {
        return ChatterboxNanoSynthesizer(models).synthesize(text, kTemperature, kTopK, kTopP, kPenalty, seed);
    }
};

tc::NanoRepositoryOptions scripted(std::vector<std::int32_t> tokens, bool stopAfterText = false,
                                   std::int64_t promptTokens = 25) {
    tc::NanoRepositoryOptions options;
    options.script.tokens = std::move(tokens);
    options.script.stopAfterText = stopAfterText;
    options.voice.promptTokens = promptTokens;
    options.voice.promptFeatRows = 2 * promptTokens;
    return options;
}

std::vector<std::int32_t> range(std::int32_t first, std::int32_t count) {
    std::vector<std::int32_t> out;
    for (std::int32_t k = 0; k < count; ++k) out.push_back(first + k);
    return out;
}

// The scripted samples of these kept tokens with the three silences the pipeline appends.
std::vector<float> expectedSamples(std::vector<std::int32_t> speech, std::int64_t sampled,
                                   std::int64_t promptTokens, std::uint64_t seed, std::int64_t frames) {
    speech.insert(speech.end(), 3, 4299);
    return tc::expectedSamples(speech, sampled, promptTokens, seed, frames);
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

TEST(ChatterboxNanoSynthesisTest, BothCapacitiesSpeakTheTextsLengthAndTheSeedReproducesTheirSamples) {
    // "Hello world." is 12 ids, so the scripted decode speaks 12 tokens, 100 ... 111, then stops.
    for (const Capacity capacity : {Capacity::standard, Capacity::extended}) {
        SCOPED_TRACE(rawValue(capacity));
        const LoadedSet set(scripted({}, true), capacity);
        const auto result = set.speak("hello   world", 42);
        EXPECT_EQ(result.speechTokenCount, 15);
        EXPECT_EQ(result.generatedTokenCount, 13);
        const auto expected = expectedSamples(range(100, 12), 13, 25, 42, melFrameBucket(capacity));
        ASSERT_EQ(result.samples.size(), 15u * 960);
        for (std::size_t s = 0; s < expected.size(); ++s)
            ASSERT_FLOAT_EQ(result.samples[s], expected[s]) << s;
        EXPECT_EQ(set.speak("hello   world", 42).samples, result.samples);
        EXPECT_NE(set.speak("hello   world", 43).samples, result.samples);
        // White space alone normalises to "" and leaves no text: the model is not run on nothing.
        // The empty text itself speaks its fixed sentence.
        for (const char* blank : {"   ", "\t\n", "\u3000"})
            EXPECT_STREQ(errorOf([&] { set.speak(blank); }).what(),
                         "Chatterbox synthesis failed: no text to speak")
                << blank;
        const auto sentence = ChatterboxNanoSynthesizer(set.models).textIds("").size();
        EXPECT_EQ(set.speak("").speechTokenCount, static_cast<std::int64_t>(sentence) + 3);
    }
}

TEST(ChatterboxNanoSynthesisTest, AWiderSetWithTransformerLayersSpeaksTheSameScript) {
    // Several heads of more than four values, the marks in head 0, and layers whose attention reads
    // the state in place: the set the memory benchmark writes at the real widths, made small.
    auto options = scripted({}, true);
    options.widths = {.hidden = 24, .layers = 2, .heads = 3, .headDim = 8, .feedForward = 48};
    options.voice.width = 24;
    const LoadedSet set(options);
    EXPECT_EQ(set.speak("hello   world", 42).samples, expectedSamples(range(100, 12), 13, 25, 42, 1000));
}

TEST(ChatterboxNanoSynthesisTest, SingleFloatCacheOutputsSeedTheSameState) {
    auto options = scripted({}, true);
    options.script.halfCacheOutputs = false;
    const LoadedSet set(options);
    EXPECT_EQ(set.speak("Hi.").speechTokenCount, 3 + 3);
}

TEST(ChatterboxNanoSynthesisTest, ThePrefillWindowBoundsTheText) {
    const LoadedSet set(scripted({100, 6562}));
    // Nc 34: 477 ids make L 512 and run; 478 do not.
    const std::string fits = std::string(476, 'a') + ".";
    ASSERT_EQ(ChatterboxNanoSynthesizer(set.models).textIds(fits).size(), 477u);
    EXPECT_EQ(set.speak(fits).speechTokenCount, 4);
    const auto tooLong = errorOf([&] { set.speak("a" + fits); });
    EXPECT_EQ(tooLong.kind(), Kind::textTooLong);
    EXPECT_EQ(tooLong.tokens(), 478);
    EXPECT_EQ(tooLong.max(), 477);
}

TEST(ChatterboxNanoSynthesisTest, TheBudgetStopsGenerationTheMomentItIsPassed) {
    // The script never stops, so only a check after every token ends with exactly budget + 1.
    struct Case {
        Capacity capacity;
        std::int64_t promptTokens;
        std::int64_t budget;
    };
    const Case cases[] = {
        {Capacity::standard, 150, 347}, {Capacity::extended, 150, 847}, {Capacity::standard, 500, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        tc::NanoRepositoryOptions options = scripted({});
        options.voice.promptTokens = c.promptTokens;
        options.voice.promptFeatRows = 2 * c.promptTokens;
        options.capacities = {c.capacity};
        const LoadedSet set(options, c.capacity);
        const auto error = errorOf([&] { set.speak("A"); });
        EXPECT_EQ(error.kind(), Kind::generationTooLong);
        EXPECT_EQ(error.tokens(), c.budget + 1);
        EXPECT_EQ(error.max(), c.budget);
    }
    // At the budget itself the speech passes: 347 tokens, three silences, 350 × 960 samples.
    auto tokens = range(100, 347);
    tokens.push_back(6562);
    auto options = scripted(tokens, false, 150);
    options.capacities = {Capacity::standard};
    const auto result = LoadedSet(options).speak("A");
    EXPECT_EQ(result.speechTokenCount, 350);
    EXPECT_EQ(result.samples.size(), 350u * 960);
}

TEST(ChatterboxNanoSynthesisTest, TokensOutsideTheSpeechCodesRunUntilTheStepLimit) {
    // Start tokens are fed back but not kept, so only the thousand-step limit ends the loop.
    std::vector<std::int32_t> tokens{100};
    tokens.resize(1100, 6561);
    const LoadedSet set(scripted(tokens));
    const auto result = set.speak("A");
    EXPECT_EQ(result.generatedTokenCount, 1000);
    EXPECT_EQ(result.speechTokenCount, 4);
    EXPECT_EQ(result.samples, expectedSamples({100}, 1000, 25, 42, 1000));
}

TEST(ChatterboxNanoSynthesisTest, TheFirstTokenIsPenalisedAgainstTheStartTokenAndLaterOnesAgainstTheSampled) {
    // At temperature 0.5 the script's 40 is 80 and the decoy's 30 is 60; a penalty of 2 halves either.
    auto options = scripted({6561, 6561, 100, 100, 6562});
    options.script.decoy = 4000;
    options.script.decoyLogit = 30.0f;
    const LoadedSet set(options);
    const auto result = ChatterboxNanoSynthesizer(set.models).synthesize("A", 0.5f, 0, 1.0f, 2.0f, 9);
    // Token 1: 6561 halved to 40 gives way to the decoy. Step 1: 6561 was never sampled, so it is drawn
    // (and fed back, not kept), while the sampled decoy is halved.
    EXPECT_EQ(result.generatedTokenCount, 5);
    EXPECT_EQ(result.samples, expectedSamples({4000, 100, 100}, 5, 25, 9, 1000));
}

TEST(ChatterboxNanoSynthesisTest, NoSpeechOrShortLogitsFailNamingTheFault) {
    const LoadedSet stopFirst(scripted({6562}));
    EXPECT_STREQ(errorOf([&] { stopFirst.speak("A"); }).what(),
                 "Chatterbox synthesis failed: no speech tokens generated");
    auto options = scripted({100, 101, 6562});
    options.script.decodeLogitValues = 6000;
    const LoadedSet shortLogits(options);
    EXPECT_STREQ(errorOf([&] { shortLogits.speak("A"); }).what(),
                 "Chatterbox synthesis failed: decode output \"logits\" holds 6000 values, fewer than 6563");
}

TEST(ChatterboxNanoSynthesisTest, ThePrefillWindowHoldsConditioningTextAndOneStart) {
    const LoadedSet set;
    const ChatterboxNanoSynthesizer synthesizer(set.models);
    const auto ids = synthesizer.textIds("hello world");
    ASSERT_EQ(ids, (std::vector<std::int32_t>{'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '.'}));
    const auto window = synthesizer.buildPrefillEmbeds(ids);
    ASSERT_EQ(window->shape(), (std::vector<std::int64_t>{1, 512, 8}));
    const float* w = window->data<float>();
    const auto& t = set.models->tables;
    const auto& cond = set.models->voice.condEmb;
    const auto table = [](const ChatterboxTables::Table& table, std::int64_t r, std::int64_t d) {
        return table.values[static_cast<std::size_t>(r * table.cols + d)];
    };
    const std::int64_t n = 12, nc = 34;
    for (std::int64_t d = 0; d < 8; ++d) {
        SCOPED_TRACE(d);
        for (std::int64_t p = 0; p < nc; ++p) ASSERT_EQ(w[p * 8 + d], table(cond, p, d));
        for (std::int64_t k = 0; k < n; ++k)
            ASSERT_EQ(w[(nc + k) * 8 + d], table(t.textEmb, ids[static_cast<std::size_t>(k)], d));
        ASSERT_EQ(w[(nc + n) * 8 + d], table(t.speechEmb, 6561, d));
        for (std::int64_t p = nc + n + 1; p < 512; ++p) ASSERT_EQ(w[p * 8 + d], 0.0f);
    }
}

}  // namespace
}  // namespace aurelon
