// Windows that fail: bad encoder outputs and failing predictions change nothing of the stream, and a
// healthy set picks up where the stream stopped.

#include <set>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"

namespace aurelon::unifiedtest {
namespace {

using StreamingUnifiedAsrManagerFailureTest = UnifiedManagerTest;

TEST_F(StreamingUnifiedAsrManagerFailureTest, BadEncoderOutputsAreProcessingFailures) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    struct Case {
        const char* name;
        tu::ModelSetOptions options;
        std::string message;
    };
    auto rank2 = optionsFor(config);
    rank2.rank2EncoderOutput = true;
    auto noLength = optionsFor(config);
    noLength.omittedEncoderOutputs = {"encoder_length"};
    auto noEncoder = optionsFor(config);
    noEncoder.omittedEncoderOutputs = {"encoder"};
    auto emptyLength = optionsFor(config);
    emptyLength.emptyEncoderLength = true;
    const Case cases[] = {
        {"rank2", rank2, "Unified encoder output has an unexpected shape [4, 74]"},
        {"no-length", noLength, "Unified encoder failed to produce output"},
        {"no-encoder", noEncoder, "Unified encoder failed to produce output"},
        {"empty-length", emptyLength, "Unified encoder output has no encoder_length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingUnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::int8);
        manager.loadModels(set(config, c.options, standardScript(), c.name));
        append(manager, spell(6, {{1, he}}));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                manager.processBufferedAudio();
                ADD_FAILURE() << "processed";
            } catch (const ASRError& error) {
                EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
                EXPECT_EQ(error.detail(), c.message);
            }
            EXPECT_EQ(manager.processedChunks(), 0);
            EXPECT_EQ(manager.bufferedSampleCount(), 6 * 1280);
        }
    }
}

TEST_F(StreamingUnifiedAsrManagerFailureTest, AFailedWindowChangesNothingAndAHealthySetGoesOn) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    // The healthy script says "ok" where the standard one fails.
    struct Case {
        const char* name;
        Tone tone;
        std::int64_t committed;  // windows before the failing one
    };
    // The encoder fails on the first window that hears the tone (as look-ahead); the joint and the
    // prediction network on the window that decodes it.
    for (const Case c :
         {Case{"encoder", failEncoder, 2}, Case{"joint", failJoint, 3}, Case{"decoder", failDecoder, 3}}) {
        SCOPED_TRACE(c.name);
        auto healthy = standardScript();
        healthy.symbols[static_cast<std::size_t>(c.tone)] = tu::Symbol::token(109, 0.5f);
        healthy.pieces[109] = kMarker + "ok";
        const fs::path healthySet = set(config, std::nullopt, healthy, std::string("healthy-") + c.name);

        auto manager = loaded(config);
        std::vector<std::string> partials;
        manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
        // The first global frame each reported encoder run decodes.
        std::vector<std::int64_t> reported;
        manager->setEncoderOutputCallback(
            [&](const auto&, StreamingUnifiedAsrManager::FrameRange decoded, std::int64_t startFrame) {
                reported.push_back(startFrame + decoded.lowerBound);
            });
        append(*manager, spell(14, {{2, he}, {3, llo}, {6, c.tone}, {9, world}}));
        // The window that fails does so now and on every retry: its frames are never skipped.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_ANY_THROW(manager->processBufferedAudio());
            EXPECT_EQ(manager->processedChunks(), c.committed);
            EXPECT_EQ(manager->getPartialTranscript(), "hello");
            EXPECT_EQ(manager->accumulatedTokenIds(), (std::vector<std::int64_t>{100, 101}));
        }
        EXPECT_EQ(partials, (std::vector<std::string>{"hello"}));
        // A window that failed in decoding was reported before it, once per attempt; one whose encoder
        // failed never was.
        const std::set<std::int64_t> distinct(reported.begin(), reported.end());
        EXPECT_EQ(distinct.size(), reported.size() - (c.tone == failEncoder ? 0 : 1));
        if (c.tone != failEncoder) {
            ASSERT_GE(reported.size(), 2u);
            EXPECT_EQ(reported[reported.size() - 1], reported[reported.size() - 2]);
        }
        // Nothing of the failed window was kept: the healthy set decodes it from where it was.
        manager->loadModels(healthySet);
        EXPECT_EQ(manager->finish(), "hello ok world");
        const auto timings = manager->consumeTokenTimings();
        ASSERT_EQ(timings.size(), 4u);
        EXPECT_DOUBLE_EQ(timings[2].startTime, 0.48);
        EXPECT_DOUBLE_EQ(timings[3].startTime, 0.72);
    }
}

TEST_F(StreamingUnifiedAsrManagerFailureTest, AStateOfAnotherLayoutStopsTheFirstEmission) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    auto options = optionsFor(config);
    options.fp16StateOutputs = true;
    auto manager = loaded(config, options);
    append(*manager, spell(8, {{4, he}}));
    try {
        manager->processBufferedAudio();
        ADD_FAILURE() << "processed";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.detail(), "Unified decoder state has an unexpected layout");
    }
    // The blank windows before it were committed.
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->getPartialTranscript(), "");
}

}  // namespace
}  // namespace aurelon::unifiedtest
