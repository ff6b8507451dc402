// Segment vocabulary rescoring: a real boosting session over the test CTC model pair rewrites the
// segments the recogniser cuts, when enough audio has gathered or when the stream ends, and the
// audio kept for it stays bounded.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestAudio.h"
#include "testing/ctc/CtcModelPair.h"

namespace aurelon::unifiedtest {
namespace {

namespace pair = testing::ctc;
using Timings = std::vector<TokenTiming>;

TokenTiming timing(std::string token, double start, double end) {
    return TokenTiming(std::move(token), 1, start, end, 0.5f);
}

TEST(StreamingUnifiedAsrManagerSegmentTest, CutsBeforeTheLastWordStart) {
    struct Case {
        const char* name;
        Timings timings;
        bool force;
        std::optional<std::size_t> cut;
    };
    const Case cases[] = {
        {"nothing pending", {}, false, std::nullopt},
        {"nothing pending, forced", {}, true, std::nullopt},
        {"one word", {timing(" he", 0, 1), timing("llo", 1, 2)}, false, std::nullopt},
        {"one word, forced", {timing(" he", 0, 1), timing("llo", 1, 2)}, true, 2},
        {"no word start at all", {timing("llo", 0, 1), timing("!", 1, 2)}, false, std::nullopt},
        {"two words", {timing(" he", 0, 1), timing("llo", 1, 2), timing(" world", 2, 3)}, false, 2},
        {"the latest word start",
         {timing(" a", 0, 1), timing(" b", 1, 2), timing(" c", 2, 3), timing("d", 3, 4)},
         false,
         2},
        {"a word start marked, not spaced",
         {timing(" a", 0, 1), timing(kMarker + "b", 1, 2)},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(c.timings, c.force), c.cut);
    }
}

TEST(StreamingUnifiedAsrManagerSegmentTest, MakesTimesRelativeToTheKeptAudio) {
    const Timings timings{timing(" a", 0.5, 0.6), timing(" b", 1.0, 1.08), timing("c", 1.5, 1.5)};
    EXPECT_EQ(StreamingUnifiedAsrManager::segmentLocalTimings(timings, 0.0), timings);
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(timings, 1.0);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].token, " b");
    EXPECT_DOUBLE_EQ(local[0].startTime, 0.0);
    EXPECT_NEAR(local[0].endTime, 0.08, 1e-12);
    EXPECT_DOUBLE_EQ(local[1].startTime, 0.5);
    EXPECT_TRUE(StreamingUnifiedAsrManager::segmentLocalTimings(timings, 2.0).empty());
}

class StreamingUnifiedAsrManagerVocabularyTest : public UnifiedManagerTest {
protected:
    void SetUp() override {
        pair::writeModelPair(pairFolder);
        tokenizer = CtcTokenizer::load(pairFolder);
    }
    CustomVocabularyContext vocabulary() const {
        return CustomVocabularyContext{{CustomVocabularyTerm("world")}};
    }
    void configure(StreamingUnifiedAsrManager& manager) const {
        manager.configureVocabularyBoosting(vocabulary(), CtcModels::loadDirect(pairFolder));
    }

    // "hello world" for the CTC pair, with the recogniser's tones saying hello (frame 4) and wrld
    // (frame 11) inside the words the pair hears.
    std::vector<float> helloWrld() const {
        const auto utterance = testaudio::say(*tokenizer, {"hello", "world"});
        auto audio = spell(19, {{4, hello}, {11, wrld}});
        EXPECT_GE(utterance.wordTimes[0].first, 0.0);
        EXPECT_LE(utterance.wordTimes[0].first, 0.32);
        EXPECT_GE(utterance.wordTimes[0].second, 0.40);
        EXPECT_LE(utterance.wordTimes[1].first, 0.88);
        EXPECT_GE(utterance.wordTimes[1].second, 0.96);
        for (std::size_t i = 0; i < utterance.audio.size() && i < audio.size(); ++i)
            audio[i] += utterance.audio[i];
        return audio;
    }

    testing::TemporaryDirectory pairTmp{"unified-ctc"};
    fs::path pairFolder = pairTmp / "parakeet-ctc-110m-coreml";
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

TEST_F(StreamingUnifiedAsrManagerVocabularyTest, RewritesTheSegmentWhereTheAudioSaysTheTerm) {
    auto manager = loaded();
    logs.clear();
    configure(*manager);
    EXPECT_TRUE(logs.contains("INFO UnifiedStreaming: Vocabulary boosting configured with 1 terms"));
    EXPECT_TRUE(manager->vocabularyBoostingConfigured());
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    feed(*manager, helloWrld());
    EXPECT_EQ(manager->getPartialTranscript(), "hello wrld");
    EXPECT_EQ(manager->statistics().rescoredSegments, 0);  // 1.5 s of audio: nothing due yet

    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(partials.back(), "hello world");
    EXPECT_EQ(manager->statistics().rescoredSegments, 1);
    EXPECT_EQ(manager->vocabularyAudioSampleCount(), 0);
    const auto replacements = manager->consumeVocabularyReplacements();
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0].originalWord, "wrld");
    EXPECT_EQ(replacements[0].replacementWord, "world");
    EXPECT_TRUE(replacements[0].shouldReplace);
    EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());
    // The caller's timings are the decoded ones.
    const auto timings = manager->consumeTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[1].token, " wrld");
    // Finishing again rescores nothing more.
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(manager->statistics().rescoredSegments, 1);

    // reset() keeps the vocabulary: the next stream is rescored from its start.
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    append(*manager, helloWrld());
    EXPECT_EQ(manager->finish(), "hello world");
}

TEST_F(StreamingUnifiedAsrManagerVocabularyTest, ASecondVocabularyPassesTheOlderSegmentAsDecoded) {
    auto manager = loaded();
    configure(*manager);
    feed(*manager, helloWrld());
    configure(*manager);  // the pending timings stay; the audio they lie in is gone
    EXPECT_EQ(manager->vocabularyAudioSampleCount(), 0);
    EXPECT_EQ(manager->finish(), "hello wrld");
    EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());
}

TEST_F(StreamingUnifiedAsrManagerVocabularyTest, ConfiguringMidStreamFinishesTheTextSoFar) {
    auto manager = loaded();
    const auto audio = helloWrld();
    const auto split = audio.begin() + 8 * 1280;
    feed(*manager, {audio.begin(), split});
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    // The text so far is finished as decoded; only audio from now on is kept for rescoring.
    configure(*manager);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->vocabularyAudioSampleCount(), 0);
    feed(*manager, {split, audio.end()});
    EXPECT_EQ(manager->vocabularyAudioSampleCount(), 11 * 1280);
    EXPECT_EQ(manager->getPartialTranscript(), "hello wrld");
    // The segment " wrld" is rescored against the audio from the configuration on and keeps its space.
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(manager->consumeVocabularyReplacements().size(), 1u);
}

TEST_F(StreamingUnifiedAsrManagerVocabularyTest, FifteenSecondsOfAudioMakeASegment) {
    const auto config = UnifiedConfig::parakeetUnified2080ms();
    auto manager = loaded(config);
    configure(*manager);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    auto audio = spell(188, {{2, hello}, {6, world}});
    audio.resize(240'000);
    feed(*manager, {audio.begin(), audio.end() - 1});
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    EXPECT_EQ(manager->vocabularyAudioSampleCount(), 239'999);
    EXPECT_EQ(manager->statistics().rescoredSegments, 0);
    // One more sample: the segment up to the last word start (hello) is rescored; world stays pending
    // with the audio from a second before it (here: all of it).
    feed(*manager, {audio.end() - 1, audio.end()});
    EXPECT_EQ(manager->statistics().rescoredSegments, 1);
    EXPECT_EQ(manager->vocabularyAudioSampleCount(), 240'000);
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    EXPECT_EQ(partials,
              (std::vector<std::string>{"hello world"}));  // the first window's: rescoring changed nothing
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_EQ(manager->statistics().rescoredSegments, 2);
}

TEST_F(StreamingUnifiedAsrManagerVocabularyTest, OneWordWaitsForFinishUntilThirtySeconds) {
    const auto config = UnifiedConfig::parakeetUnified2080ms();
    // One word: a word start, then pieces that continue it.
    std::vector<std::pair<std::size_t, int>> tones{{2, he}};
    for (std::size_t frame = 20; frame < 400; frame += 20)
        tones.emplace_back(frame, frame % 40 == 0 ? llo : bang);
    const auto audio = spell(400, tones);  // 32 s
    struct Case {
        std::size_t samples;
        std::int64_t segments;
    };
    for (const Case c : {Case{256'000, 0}, Case{audio.size(), 1}}) {
        SCOPED_TRACE(c.samples);
        auto manager = loaded(config);
        configure(*manager);
        std::int64_t largest = 0;
        for (std::size_t at = 0; at < c.samples; at += 16'000) {
            feed(*manager, {audio.begin() + static_cast<std::ptrdiff_t>(at),
                            audio.begin() + static_cast<std::ptrdiff_t>(std::min(c.samples, at + 16'000))});
            largest = std::max(largest, manager->vocabularyAudioSampleCount());
        }
        // Past 30 s everything pending is one segment and its audio goes.
        EXPECT_EQ(manager->statistics().rescoredSegments, c.segments);
        EXPECT_LE(largest, 30 * 16'000 + 16'000);
        if (c.segments == 0) {
            EXPECT_EQ(manager->vocabularyAudioSampleCount(), static_cast<std::int64_t>(c.samples));
        }
        const std::string text = manager->getPartialTranscript();
        manager->finish();
        EXPECT_EQ(manager->statistics().rescoredSegments, c.segments + 1);
        EXPECT_EQ(manager->vocabularyAudioSampleCount(), 0);
        EXPECT_EQ(text.rfind("he!llo!llo!", 0), 0u) << text;
    }
}

TEST_F(StreamingUnifiedAsrManagerVocabularyTest, HeldAudioStaysBoundedOverALongStream) {
    const auto config = UnifiedConfig::parakeetUnified2080ms();
    // 75 s of words every 1.6 s, fed a chunk at a time.
    std::vector<std::pair<std::size_t, int>> tones;
    for (std::size_t frame = 2; frame < 937; frame += 20)
        tones.emplace_back(frame, frame % 40 == 2 ? hello : world);
    const auto audio = spell(937, tones);
    for (const bool boosting : {false, true}) {
        SCOPED_TRACE(boosting);
        auto manager = loaded(config);
        if (boosting) configure(*manager);
        std::int64_t samples = 0, vocabulary = 0;
        for (std::size_t at = 0; at < audio.size(); at += static_cast<std::size_t>(config.chunkSamples())) {
            const auto end = std::min(audio.size(), at + static_cast<std::size_t>(config.chunkSamples()));
            feed(*manager, {audio.begin() + static_cast<std::ptrdiff_t>(at),
                            audio.begin() + static_cast<std::ptrdiff_t>(end)});
            samples = std::max(samples, manager->bufferedSampleCount());
            vocabulary = std::max(vocabulary, manager->vocabularyAudioSampleCount());
        }
        EXPECT_LE(samples, config.windowSamples() + config.chunkSamples());
        if (boosting) {
            // A segment every 15 s keeps about a second before the last pending word.
            EXPECT_LE(vocabulary, 15 * 16'000 + config.chunkSamples());
            EXPECT_GE(manager->statistics().rescoredSegments, 4);
        } else {
            EXPECT_EQ(vocabulary, 0);
        }
        const std::string text = manager->finish();
        EXPECT_EQ(text.substr(0, 17), "hello world hello");
    }
}

}  // namespace
}  // namespace aurelon::unifiedtest
