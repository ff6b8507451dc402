// Ends of utterance: the candidate, its debounce and confirmation, and re-arming with the replay of
// the audio heard since the candidate began.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/streaming/eou/EouManagerTestSupport.h"

namespace aurelon::eoutest {
namespace {

using StreamingEouAsrManagerEouTest = EouManagerTest;

// Stream frames per window.
std::size_t perWindow(te::ChunkSize size) {
    return static_cast<std::size_t>(te::geometryOf(size).validOutputLen);
}

TEST_F(StreamingEouAsrManagerEouTest, ConfirmsAnEndOfUtteranceAfterTheDebounce) {
    // "hello" in window 0, the end-of-utterance token in window 2 (a window without tokens), then
    // silence. A debounce of 1280 ms is 16, 4 or 1 windows after window 2.
    struct Case {
        te::ChunkSize size;
        std::int64_t windowsLater;
    };
    for (const Case c :
         {Case{te::ChunkSize::ms160, 16}, Case{te::ChunkSize::ms320, 4}, Case{te::ChunkSize::ms1280, 1}}) {
        const te::Geometry g = te::geometryOf(c.size);
        SCOPED_TRACE(g.folder);
        logs.clear();
        auto manager = loaded(c.size);
        std::vector<std::string> utterances;
        manager->setEouCallback([&](const std::string& text) { utterances.push_back(text); });
        const std::size_t n = perWindow(c.size);
        const std::int64_t confirmed = 2 + c.windowsLater;
        // Audio for the windows up to one before the confirmation.
        const std::size_t total =
            static_cast<std::size_t>(confirmed) * n + static_cast<std::size_t>(g.encoderFrames);
        const auto audio = te::spell(c.size, frames(total + 40 * n, {{0, hello}, {2 * n, eou}}));
        const std::size_t early = static_cast<std::size_t>((confirmed - 1) * g.shiftSamples +
                                                           g.chunkSamples);  // through window confirmed-1
        feed(*manager, std::vector<float>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(early)));
        EXPECT_EQ(manager->statistics().windows, confirmed);
        EXPECT_TRUE(utterances.empty());
        EXPECT_FALSE(manager->eouDetected());

        feed(*manager, std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(early), audio.end()));
        EXPECT_EQ(utterances, (std::vector<std::string>{"hello"}));  // once, however long the silence
        EXPECT_TRUE(manager->eouDetected());
        const std::int64_t ms = (confirmed + 1) * g.shiftSamples * 1000 / 16000;
        EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{ms}));
        EXPECT_EQ(logs.count("EOU confirmed"), 1u);
        EXPECT_TRUE(logs.contains("INFO StreamingEOU: EOU confirmed at chunk " + std::to_string(confirmed) +
                                  " (" + std::to_string(ms) + "ms)"));
        EXPECT_EQ(manager->getPartialTranscript(), "hello");
    }
}

TEST_F(StreamingEouAsrManagerEouTest, ADebounceOfZeroConfirmsOnTheCandidateWindow) {
    auto manager = loaded(te::ChunkSize::ms160, 0);
    EXPECT_EQ(manager->eouDebounceMs(), 0);
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(12, {{0, hello}, {5, eou}})));
    // Window 2 sees the token; the stream position after it is 3 x 1280 samples.
    EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{240}));
    EXPECT_TRUE(logs.contains("EOU confirmed at chunk 2 (240ms)"));
    // A debounce set later applies from the next window on.
    manager->setEouDebounceMs(640);
    EXPECT_EQ(manager->eouDebounceMs(), 640);
}

TEST_F(StreamingEouAsrManagerEouTest, TokensCancelACandidateAndAWindowWithTokensStartsNone) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, int>> tones;
    };
    const Case cases[] = {
        // The token and the end-of-utterance token in one window (frames 4 and 5).
        {"together", {{0, hello}, {4, world}, {5, eou}}},
        // A candidate from window 2, cancelled by a token in window 5 (before the 16 windows pass).
        {"cancelled", {{0, hello}, {4, eou}, {10, world}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = loaded(te::ChunkSize::ms160);
        int calls = 0;
        manager->setEouCallback([&](const std::string&) { ++calls; });
        feed(*manager, te::spell(te::ChunkSize::ms160, frames(80, c.tones)));
        EXPECT_EQ(calls, 0);
        EXPECT_FALSE(manager->eouDetected());
        EXPECT_TRUE(manager->getEouTimestampsMs().empty());
        EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    }
}

TEST_F(StreamingEouAsrManagerEouTest, RearmReplaysTheTailAndLowersTheCounters) {
    // hello (window 0), end of utterance (window 2), confirmed at window 18; more silence, then
    // "world" at frame 60 and the call count at frame 70.
    const auto audio =
        te::spell(te::ChunkSize::ms160, frames(80, {{0, hello}, {4, eou}, {60, world}, {70, calls}}));
    const std::size_t split = 50 * 640;  // through window 23
    std::vector<std::string> reference;
    {
        auto manager = loaded(te::ChunkSize::ms160);
        feed(*manager, audio);
        reference = manager->getRawTokenStrings();
        EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 2400, 2800}));
        EXPECT_EQ(reference.back(), kMarker + "w35");  // the call count of window 35
    }
    for (bool keepTranscript : {true, false}) {
        SCOPED_TRACE(keepTranscript);
        auto manager = loaded(te::ChunkSize::ms160);
        feed(*manager, std::vector<float>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(split)));
        ASSERT_TRUE(manager->eouDetected());
        const std::int64_t before = manager->statistics().windows;
        EXPECT_EQ(before, 24);
        manager->rearm(keepTranscript);
        EXPECT_FALSE(manager->eouDetected());
        // Shifts recorded from the candidate's window 2 through window 23: 22 windows decoded again.
        EXPECT_EQ(manager->statistics().windows, before + 22);
        EXPECT_EQ(manager->getEouTimestampsMs().size(), keepTranscript ? 1u : 0u);
        EXPECT_EQ(manager->getPartialTranscript(), keepTranscript ? "hello" : "");
        feed(*manager, std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(split), audio.end()));
        // Times go on as if nothing had happened; the call count starts again at the re-arm (window 2).
        std::vector<std::int64_t> times{2400, 2800};
        std::vector<std::string> raw{kMarker + "world", kMarker + "w33"};
        if (keepTranscript) {
            times.insert(times.begin(), 0);
            raw.insert(raw.begin(), kMarker + "hello");
        }
        EXPECT_EQ(manager->getTokenTimestampsMs(), times);
        EXPECT_EQ(manager->getRawTokenStrings(), raw);
        // The replayed end-of-utterance token follows no token of the new utterance: nothing is confirmed.
        EXPECT_FALSE(manager->eouDetected());
    }
}

TEST_F(StreamingEouAsrManagerEouTest, ARearmAskedForInTheCallbackIsAppliedAfterThatWindow) {
    auto manager = loaded(te::ChunkSize::ms160);
    std::vector<std::string> utterances;
    std::vector<std::string> seenInCallback;
    manager->setEouCallback([&](const std::string& text) {
        utterances.push_back(text);
        seenInCallback.push_back(manager->getPartialTranscript());  // getters do not wait
        manager->rearm(false);                                      // deferred: a drain is running
        EXPECT_TRUE(manager->eouDetected());
    });
    feed(*manager,
         te::spell(te::ChunkSize::ms160, frames(100, {{0, hello}, {4, eou}, {45, world}, {50, eou}})));
    // The first utterance ends at window 18 and is emptied by the re-arm; the second ends 16 windows
    // after its end-of-utterance token in window 25.
    EXPECT_EQ(utterances, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(seenInCallback, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->getEouTimestampsMs(), std::vector<std::int64_t>{});
    EXPECT_FALSE(manager->eouDetected());
}

// finish() ends a transcript, not the stream: a re-arm the callback asks for while finish() decodes
// is applied by the next drain, so the next utterance ends too (it was dropped, and no end of
// utterance was heard again until a reset).
TEST_F(StreamingEouAsrManagerEouTest, ARearmAskedForDuringFinishIsAppliedByTheNextDrain) {
    auto manager = loaded(te::ChunkSize::ms160, 0);
    std::vector<std::string> utterances;
    manager->setEouCallback([&](const std::string& text) {
        utterances.push_back(text);
        manager->rearm(false);
    });
    append(*manager, te::spell(te::ChunkSize::ms160, frames(12, {{0, hello}, {5, eou}})));
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(utterances, std::vector<std::string>{"hello"});
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(12, {{0, world}, {5, eou}})));
    EXPECT_EQ(utterances, (std::vector<std::string>{"hello", "world"}));
}

TEST_F(StreamingEouAsrManagerEouTest, TheReplayTailHoldsAtMostThirtySeconds) {
    // ms1280: the candidate begins in window 1; 40 windows later the tail holds the last 23 whole
    // shifts (23 x 20480 = 471,040 samples; 24 would pass 480,000).
    auto manager = loaded(te::ChunkSize::ms1280);
    feed(*manager, te::spell(te::ChunkSize::ms1280, frames(42 * 16, {{0, hello}, {16, eou}})));
    ASSERT_TRUE(manager->eouDetected());
    const std::int64_t before = manager->statistics().windows;
    EXPECT_EQ(before, 42);
    manager->rearm(true);
    EXPECT_EQ(manager->statistics().windows, before + 23);
}

TEST(EouReplayTailTest, DropsTheOldestWholeShiftsBeyondItsLimit) {
    EouReplayTail tail;
    tail.maxSamples = 10;
    const std::vector<float> a{1, 2, 3, 4}, b{5, 6, 7, 8}, c{9, 10, 11};
    tail.record(a);
    tail.record(b);
    EXPECT_EQ(tail.samples.size(), 8u);
    tail.record(c);  // 11 > 10: the first shift goes
    EXPECT_EQ(tail.samples, (std::deque<float>{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(tail.shiftLengths, (std::deque<std::int64_t>{4, 3}));
    const std::vector<float> big(12, 0.5f);
    tail.record(big);  // larger than the limit on its own: everything goes, itself included
    EXPECT_TRUE(tail.samples.empty());
    EXPECT_TRUE(tail.shiftLengths.empty());
    EouReplayTail other;
    other.maxSamples = 10;
    EXPECT_EQ(tail, other);
}

}  // namespace
}  // namespace aurelon::eoutest
