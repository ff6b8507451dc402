// The sliding-window recogniser end to end: a scripted Parakeet v3 set is published on a local hub,
// downloaded and loaded, and the real batch recogniser decodes every window on the CPU runtime.
// Words straddle the seam between the two windows of a 12 s stream, so what the second window
// supersedes or continues comes from real decodes.

#include <gtest/gtest.h>

#include <cmath>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestAudio.h"
#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetHub.h"

namespace aurelon {
namespace {

namespace tp = testing::parakeet;
using platform::avfoundation::AVAudioCommonFormat;
using platform::avfoundation::AVAudioFormat;
using platform::avfoundation::AVAudioPCMBuffer;
using Revision = SlidingWindowTokenRevision;

const std::string kMark = "\xE2\x96\x81";

// Buffers of 100 ms of `samples` (16 kHz mono) as the given format carries them: 16 kHz mono float,
// or 48 kHz stereo float (each sample repeated three times, on both channels).
std::vector<SlidingWindowAsrManager::AudioBuffer> buffers(const std::vector<float>& samples, bool stereo48k) {
    const auto format = stereo48k
                            ? *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false)
                            : *AVAudioFormat::standard(16000, 1);
    const std::size_t factor = stereo48k ? 3 : 1;
    std::vector<SlidingWindowAsrManager::AudioBuffer> list;
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
        std::shared_ptr<AVAudioPCMBuffer> buffer =
            AVAudioPCMBuffer::make(format, static_cast<std::uint32_t>(n * factor));
        buffer->setFrameLength(static_cast<std::uint32_t>(n * factor));
        for (std::uint32_t c = 0; c < format.channelCount(); ++c)
            for (std::size_t i = 0; i < n * factor; ++i)
                buffer->floatChannelData()[c][i] = samples[at + i / factor];
        list.push_back(buffer);
    }
    return list;
}

// Every revision applied in order: the token ids a consumer holds.
std::vector<int> applied(const std::vector<SlidingWindowTokenUpdate>& updates) {
    std::vector<int> held;
    for (const auto& update : updates) {
        held.resize(static_cast<std::size_t>(update.revision.retainedTokenCount));
        for (const auto& token : update.tokens) held.push_back(token.tokenId);
    }
    return held;
}

class SlidingWindowAsrManagerEndToEndTest : public testing::HubTest {
protected:
    // Publishes the script as the v3 set and makes a recogniser that downloads and loads it.
    std::unique_ptr<SlidingWindowAsrManager> recogniser(const tp::ModelSetScript& script) {
        tp::serveModelSet(hub, staging.path(), tp::ModelVersion::v3, script);
        auto manager = std::make_unique<SlidingWindowAsrManager>();
        manager->loadModels(tp::modelFolder(models.path(), tp::ModelVersion::v3));
        return manager;
    }

    // Streams the samples, finishes, and returns the final text with the updates of both streams.
    struct Run {
        std::string text;
        std::vector<SlidingWindowTranscriptionUpdate> windows;
        std::vector<SlidingWindowTokenUpdate> tokens;
    };
    static Run run(SlidingWindowAsrManager& manager, const std::vector<float>& samples, bool stereo48k) {
        auto updates = manager.transcriptionUpdates();
        auto tokens = manager.tokenUpdates();
        manager.startStreaming();
        for (const auto& buffer : buffers(samples, stereo48k)) manager.streamAudio(buffer);
        Run result;
        result.text = manager.finish();
        while (auto update = updates.tryNext()) result.windows.push_back(*update);
        while (auto update = tokens.next()) result.tokens.push_back(*update);
        return result;
    }

    static tp::ScriptedToken token(std::int32_t id, std::int64_t frame) { return {id, frame, 1, 0.9f}; }

    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
    testing::TemporaryDirectory staging{"sliding-staging"};
};

TEST_F(SlidingWindowAsrManagerEndToEndTest, ALaterWindowSupersedesTheWordItHearsWhole) {
    // The first window (11 s, frames below 138) ends inside "brown": it hears "the bro". The second
    // (12 s) hears the word whole and supersedes "bro".
    tp::ModelSetScript script;
    script.tokens = {token(40, 90), token(41, 134), token(42, 139), token(43, 143)};
    script.pieces = {{40, kMark + "the"}, {41, kMark + "bro"}, {42, "wn"}, {43, kMark + "fox"}};
    auto manager = recogniser(script);
    ASSERT_TRUE(manager->asrManager());
    EXPECT_EQ(manager->asrManager()->modelVersion(), AsrModelVersion::v3);
    for (const char* line : {"INFO SlidingWindowASR: Loading ASR models...",
                             "INFO SlidingWindowASR: Loading SlidingWindowAsrManager with provided models",
                             "INFO SlidingWindowASR: SlidingWindowAsrManager loaded successfully"})
        EXPECT_TRUE(logs.contains(line)) << line;

    const Run result = run(*manager, std::vector<float>(192000, 0.01f), true);
    EXPECT_EQ(result.text, "the brown fox");
    ASSERT_EQ(result.windows.size(), 2u);
    EXPECT_EQ(result.windows[0].text, "the bro");
    EXPECT_EQ(result.windows[0].tokenIds, (std::vector<int>{40, 41}));
    EXPECT_EQ(result.windows[1].text, "brown fox");
    EXPECT_EQ(result.windows[1].tokenIds, (std::vector<int>{41, 42, 43}));
    // "bro" was taken back before "brown fox" came in.
    EXPECT_EQ(result.windows[1].confirmedTranscript, "the");
    EXPECT_EQ(result.windows[1].volatileTranscript, "brown fox");
    EXPECT_EQ(manager->confirmedTranscript() + " " + manager->volatileTranscript(), result.text);

    ASSERT_EQ(result.tokens.size(), 3u);
    const std::string job = result.tokens[0].revision.jobID;
    EXPECT_EQ(result.tokens[0].revision, (Revision{job, 1, 0, 0, 1, {0, 176000}, {0, 176000}, false}));
    EXPECT_EQ(result.tokens[1].revision, (Revision{job, 2, 2, 1, 3, {0, 192000}, {176000, 192000}, false}));
    EXPECT_EQ(result.tokens[2].revision, (Revision{job, 3, 4, 4, 4, {0, 192000}, {176000, 192000}, true}));
    EXPECT_EQ(applied(result.tokens), (std::vector<int>{40, 41, 42, 43}));
    ASSERT_EQ(result.tokens[1].tokens.size(), 3u);
    EXPECT_NEAR(result.tokens[1].tokens[1].startTime, (139 - 1) * 0.08, 1e-9);
}

TEST_F(SlidingWindowAsrManagerEndToEndTest, AWindowThatOpensInsideAWordContinuesIt) {
    // The first window hears one word of two pieces, "bro"; the second hears them again (a repeat the
    // recogniser removes) and goes on inside the word: "wn fox" is glued onto "bro".
    tp::ModelSetScript script;
    script.tokens = {token(40, 96), token(41, 100), token(42, 140), token(43, 144)};
    script.pieces = {{40, kMark + "b"}, {41, "ro"}, {42, "wn"}, {43, kMark + "fox"}};
    auto manager = recogniser(script);

    const Run result = run(*manager, std::vector<float>(192000, 0.01f), false);
    EXPECT_EQ(result.text, "brown fox");
    ASSERT_EQ(result.windows.size(), 2u);
    EXPECT_EQ(result.windows[0].text, "bro");
    EXPECT_EQ(result.windows[1].text, "wn fox");
    EXPECT_EQ(result.windows[1].tokenIds, (std::vector<int>{42, 43}));
    EXPECT_EQ(result.windows[1].confirmedTranscript, "brown");
    EXPECT_EQ(result.windows[1].volatileTranscript, "fox");
    ASSERT_EQ(result.tokens.size(), 3u);
    EXPECT_EQ(result.tokens[1].revision.retainedTokenCount, 2);
    EXPECT_EQ(applied(result.tokens), (std::vector<int>{40, 41, 42, 43}));
}

TEST_F(SlidingWindowAsrManagerEndToEndTest, BoostingRewritesAWordTheAudioSpellsAsATerm) {
    // The CTC pair hears "hello carla" in the audio; the scripted recogniser writes "hello carl".
    const auto ctcFolder = staging.path() / "parakeet-ctc-110m-coreml";
    testing::ctc::writeModelPair(ctcFolder);
    const auto tokenizer = CtcTokenizer::load(ctcFolder);
    const auto utterance = testaudio::say(*tokenizer, {"hello", "carla"});
    std::vector<float> audio = utterance.audio;
    audio.resize(48000, 0.0f);

    // Token frames at the spoken words' starts (a frame is 80 ms, one frame of emission delay).
    auto frameAt = [](double seconds) { return static_cast<std::int64_t>(std::lround(seconds / 0.08)) + 1; };
    tp::ModelSetScript script;
    script.tokens = {token(50, frameAt(utterance.wordTimes[0].first)),
                     token(51, frameAt(utterance.wordTimes[1].first)),
                     token(52, frameAt(utterance.wordTimes[1].second))};
    script.pieces = {{50, kMark + "hello"}, {51, kMark + "carl"}, {52, "."}};

    for (bool boosting : {false, true}) {
        SCOPED_TRACE(boosting ? "boosted" : "plain");
        auto manager = recogniser(script);
        if (boosting) {
            std::vector<CustomVocabularyTerm> terms{CustomVocabularyTerm("Carla")};
            manager->configureVocabularyBoosting(CustomVocabularyContext{terms},
                                                 CtcModels::loadDirect(ctcFolder));
        }
        const Run result = run(*manager, audio, false);
        ASSERT_EQ(result.windows.size(), 1u);
        const auto& window = result.windows[0];
        if (!boosting) {
            EXPECT_EQ(result.text, "hello carl.");
            EXPECT_FALSE(window.ctcDetectedTerms);
            continue;
        }
        EXPECT_EQ(result.text, "hello Carla.");
        EXPECT_EQ(window.text, "hello Carla.");
        EXPECT_EQ(window.ctcAppliedTerms, (std::vector<std::string>{"Carla"}));
        ASSERT_TRUE(window.ctcReplacements);
        EXPECT_EQ(window.ctcReplacements->front().originalWord, "carl.");
        EXPECT_EQ(window.ctcDetectedTerms, (std::vector<std::string>{"Carla"}));
        // The token timings stay the recogniser's own.
        EXPECT_EQ(window.tokenIds, (std::vector<int>{50, 51, 52}));
    }
}

}  // namespace
}  // namespace aurelon
