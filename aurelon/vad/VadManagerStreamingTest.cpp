/*
 * Feeds streams chunk by chunk to a manager with a scripted model, and checks the events, their
 * positions and the state handed back. For a chunk of one constant level the probability is that
 * level, so a list of levels spells out the speech pattern. Each result's state goes into the next
 * call, since the manager keeps nothing of a stream. The interruption tests run one pattern twice,
 * with and without a refused chunk, and expect equal events and equal final states.
 */
#include <gtest/gtest.h>

#include <limits>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/vad/VadManager.h"
#include "aurelon/vad/VadTestModels.h"

namespace aurelon {
namespace {

using ::testing::vad::SileroVariant;

std::vector<float> repeated(std::size_t count, float value) {
    return std::vector<float>(count, value);
}

class VadManagerStreamingTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory tmp{"voxtil-vad-stream"};
    // Declared after tmp, which it is built from, and therefore destroyed before it.
    std::unique_ptr<VadManager> manager = vadtest::scriptedManager(tmp);
};

TEST_F(VadManagerStreamingTest, SpeechStartsAndEndsWhereTheScoredChunksSay) {
    // Chunks of 4,096 samples, speech (0.95) in chunks 5 to 9.
    VadStreamState state = manager->makeStreamState();
    std::vector<std::pair<std::size_t, VadStreamEvent>> events;
    for (std::size_t i = 0; i < 16; ++i) {
        const float level = (i >= 5 && i <= 9) ? 0.95f : 0.1f;
        const auto result = manager->processStreamingChunk(repeated(4096, level), state, {}, true, 2);
        EXPECT_EQ(result.probability, level);
        // The model state is the chunk step's: the calls since the stream began, the chunk's context.
        EXPECT_EQ(result.state.modelState.cellState, repeated(128, static_cast<float>(i + 1)));
        EXPECT_EQ(result.state.modelState.context, repeated(64, level));
        if (result.event) events.emplace_back(i, *result.event);
        state = result.state;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 5u);
    // Chunk 5 begins at 5 * 4,096 = 20,480; 1,600 samples of padding before it give 18,880, and
    // 18,880 / 16,000 = 1.18 s.
    EXPECT_EQ(events[0].second, (VadStreamEvent{VadStreamEvent::Kind::speechStart, 18880, 1.18}));
    // Speech stops with chunk 10, yet the event comes with chunk 13: an end is reported only once
    // enough silence has followed.
    EXPECT_EQ(events[1].first, 13u);
    // The position looks back to where speech stopped: 10 * 4,096 + 1,600 = 42,560, or 2.66 s.
    EXPECT_EQ(events[1].second, (VadStreamEvent{VadStreamEvent::Kind::speechEnd, 42560, 2.66}));
    EXPECT_EQ(state.processedSamples, 16 * 4096);
}

TEST_F(VadManagerStreamingTest, ShortChunksArePaddedForTheModelButCountedAtTheirLength) {
    VadStreamState state = manager->makeStreamState();
    std::vector<VadStreamEvent> events;
    for (std::size_t i = 0; i < 50; ++i) {
        const float level = (i >= 20 && i <= 29) ? 0.95f : 0.1f;
        auto result = manager->processStreamingChunk(repeated(1000, level), state);
        // The model saw the chunk extended with its last sample: the context is that sample.
        EXPECT_EQ(result.state.modelState.context, repeated(64, level));
        if (result.event) events.push_back(*result.event);
        state = std::move(result.state);
    }
    EXPECT_EQ(state.processedSamples, 50000);
    ASSERT_EQ(events.size(), 2u);
    // Positions follow the real lengths: chunk 20 begins at 20 * 1,000, less 1,600 of padding.
    // Counting 4,096 per chunk would give 80,320. Seconds were not requested, so the event has
    // none.
    EXPECT_EQ(events[0], (VadStreamEvent{VadStreamEvent::Kind::speechStart, 18400, std::nullopt}));
    // The first quiet chunk, number 30, begins at 30,000; 1,600 is added.
    EXPECT_EQ(events[1], (VadStreamEvent{VadStreamEvent::Kind::speechEnd, 31600, std::nullopt}));
}

TEST_F(VadManagerStreamingTest, AFailedStepLeavesTheCallersStateToContinueFrom) {
    // The state travels with the caller, so a second manager, whose model gives no probability,
    // can fail on a chunk of this stream.
    auto broken = vadtest::scriptedManager(tmp, SileroVariant::noProbability);
    // Two runs over the same levels: one straight through, one with a failed chunk in the middle.
    const std::vector<float> levels{0.1f, 0.95f, 0.95f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    auto run = [&](bool interrupt) {
        VadStreamState state = manager->makeStreamState();
        std::vector<VadStreamEvent> events;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // Chunk 3 is the first quiet one, so the failure falls while the end of speech is
            // still waiting to be confirmed.
            if (interrupt && i == 4) {
                const VadStreamState before = state;
                EXPECT_THROW(broken->processStreamingChunk(repeated(4096, 0.3f), state), VadError);
                EXPECT_EQ(state, before);
            }
            auto result = manager->processStreamingChunk(repeated(4096, levels[i]), state);
            if (result.event) events.push_back(*result.event);
            state = std::move(result.state);
        }
        return std::make_pair(events, state);
    };
    const auto straight = run(false);
    const auto interrupted = run(true);
    EXPECT_EQ(interrupted.first, straight.first);
    EXPECT_EQ(interrupted.second, straight.second);
    ASSERT_EQ(straight.first.size(), 2u);
    // 16,384 is where chunk 3 ends; one chunk back is where the quiet began, and 1,600 samples of
    // padding give 13,888.
    EXPECT_EQ(straight.first[1].sampleIndex, 16384 + 1600 - 4096);
}

TEST_F(VadManagerStreamingTest, ASampleThatIsNotANumberIsRefusedAndTheStreamGoesOn) {
    const std::vector<float> levels{0.1f, 0.95f, 0.95f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    const float inf = std::numeric_limits<float>::infinity();
    const auto expectRefused = [](auto&& call) {
        try {
            call();
            // ADD_FAILURE records the failure and goes on, so the remaining positions and values
            // are still tried.
            ADD_FAILURE() << "no error";
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.kind(), AudioConverterError::Kind::conversionFailed);
            EXPECT_STREQ(error.what(),
                         "Audio conversion failed: The audio holds a sample that is not a finite number "
                         "(NaN or infinity)");
        }
    };
    // Among the chunk's samples, and among its last 64, which the next chunk would see as context.
    for (const std::size_t at : {std::size_t{100}, std::size_t{4090}})
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
            SCOPED_TRACE(testing::Message() << bad << " at " << at);
            auto piece = repeated(4096, 0.95f);
            piece[at] = bad;
            auto run = [&](bool interrupt) {
                VadStreamState state = manager->makeStreamState();
                std::vector<VadStreamEvent> events;
                for (std::size_t i = 0; i < levels.size(); ++i) {
                    // Falls between two speech chunks, with speech already under way: a state
                    // altered by the refused chunk would show in the final comparison.
                    if (interrupt && i == 2) {
                        const VadStreamState before = state;
                        expectRefused([&] { manager->processStreamingChunk(piece, state); });
                        expectRefused([&] { manager->processChunk(piece, state.modelState); });
                        EXPECT_EQ(state, before);
                    }
                    auto result = manager->processStreamingChunk(repeated(4096, levels[i]), state);
                    if (result.event) events.push_back(*result.event);
                    state = std::move(result.state);
                }
                return std::make_pair(events, state);
            };
            const auto straight = run(false);
            const auto interrupted = run(true);
            EXPECT_EQ(interrupted.first, straight.first);
            EXPECT_EQ(interrupted.second, straight.second);
            // A whole recording holding the sample is refused too, before any chunk is scored.
            auto recording = ::testing::vad::chunkedLevels(levels);
            // Index 4,196 or 8,186 lies in the second chunk; the first holds only finite samples,
            // yet the whole call is refused.
            recording[4096 + at] = bad;
            expectRefused([&] { manager->process(recording); });
            expectRefused([&] { manager->processAudioSamples(recording); });
        }
}

}  // namespace
}  // namespace aurelon
