// Windows of the end-of-utterance recogniser on real scripted bundles: what is decoded when, token
// times, the last window, silence, debug features, cancellation and the errors of a window.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/streaming/eou/EouManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"

namespace aurelon::eoutest {
namespace {

using StreamingEouAsrManagerWindowsTest = EouManagerTest;

TEST_F(StreamingEouAsrManagerWindowsTest, DecodesWholeWindowsAndKeepsTheRestPending) {
    auto manager = loaded(te::ChunkSize::ms160);
    // 4000 samples: windows [0, 2560) and [1280, 3840), then 1440 samples wait for more.
    feed(*manager, std::vector<float>(4000, 0.0f));
    EXPECT_EQ(manager->statistics().windows, 2);
    feed(*manager, std::vector<float>(1119, 0.0f));
    EXPECT_EQ(manager->statistics().windows, 2);
    feed(*manager, std::vector<float>(1, 0.0f));
    EXPECT_EQ(manager->statistics().windows, 3);
    EXPECT_EQ(manager->statistics().encoderCalls, 3);
}

// However the audio arrives, as one long append or in pieces of any size drained as they come, the
// same windows decode the same tokens at the same times.
TEST_F(StreamingEouAsrManagerWindowsTest, PiecesOfAnySizeDecodeAsOneLongAppend) {
    // 100 stream frames (4 s at 160 ms); the last word lies in the tail that only finish decodes.
    const auto audio =
        te::spell(te::ChunkSize::ms160,
                  frames(100, {{2, hello}, {37, world}, {38, bang}, {61, hello}, {80, pair}, {98, world}}));
    struct Outcome {
        std::vector<std::int64_t> times;
        std::vector<std::string> raw;
        std::string partial;
        std::int64_t windows = 0;
        std::string text;
        std::string mel;  // every window's mel values: the samples each window saw, exactly
    };
    const auto audio48k = testing::streaming::atRate(audio, 48000);
    const auto run = [&](std::size_t piece, double rate = 16000) {
        auto manager = loaded(te::ChunkSize::ms160, 1280, true);
        const auto& input = rate == 16000 ? audio : audio48k;
        if (piece == 0)
            testing::streaming::feedSamples(*manager, input, rate);
        else
            testing::streaming::feedInPieces(*manager, input, piece, rate);
        Outcome outcome{manager->getTokenTimestampsMs(),
                        manager->getRawTokenStrings(),
                        manager->getPartialTranscript(),
                        manager->statistics().windows,
                        {}};
        outcome.text = manager->finish();
        const fs::path dump = scratch / ("mel-" + std::to_string(piece) + ".json");
        manager->saveDebugFeatures(dump);
        outcome.mel = platform::foundation::readFile(dump);
        return outcome;
    };
    const Outcome whole = run(0);
    EXPECT_EQ(whole.partial, "hello world! hello two tokens");
    EXPECT_EQ(whole.text, "hello world! hello two tokens world");
    ASSERT_EQ(whole.times.size(), 6u);
    EXPECT_EQ(nlohmann::json::parse(whole.mel)["count"], (whole.windows + 1) * 128 * 17);
    EXPECT_EQ(whole.times.front(), 2 * 40);
    EXPECT_EQ(whole.times.back(), 80 * 40);
    for (const std::size_t piece : testing::streaming::kPieceSizes) {
        SCOPED_TRACE(piece);
        const Outcome pieces = run(piece);
        EXPECT_EQ(pieces.times, whole.times);
        EXPECT_EQ(pieces.raw, whole.raw);
        EXPECT_EQ(pieces.partial, whole.partial);
        EXPECT_EQ(pieces.windows, whole.windows);
        EXPECT_EQ(pieces.text, whole.text);
        EXPECT_TRUE(pieces.mel == whole.mel);
    }
    // At 48 kHz the buffers are resampled as one signal: pieces of any size (a single frame gives a
    // third of a sample) decode as the whole signal does, and that as the audio at 16 kHz.
    const Outcome whole48k = run(0, 48000);
    EXPECT_EQ(whole48k.text, whole.text);
    EXPECT_EQ(whole48k.times, whole.times);
    for (const std::size_t piece : testing::streaming::kPieceSizesAt48k) {
        SCOPED_TRACE(testing::Message() << piece << " frames at 48 kHz");
        const Outcome pieces = run(piece, 48000);
        EXPECT_EQ(pieces.times, whole48k.times);
        EXPECT_EQ(pieces.raw, whole48k.raw);
        EXPECT_EQ(pieces.partial, whole48k.partial);
        EXPECT_EQ(pieces.windows, whole48k.windows);
        EXPECT_EQ(pieces.text, whole48k.text);
    }
}

TEST_F(StreamingEouAsrManagerWindowsTest, GivesTokensTheirStreamTimes) {
    struct Case {
        te::ChunkSize size;
        std::size_t frame;  // stream frame of the token
        std::int64_t ms;
    };
    const Case cases[] = {
        {te::ChunkSize::ms320, 23, 1840},   // window 5, frame 3: (5 x 4 + 3) x 80
        {te::ChunkSize::ms160, 21, 840},    // window 10, frame 1: (10 x 2 + 1) x 40
        {te::ChunkSize::ms1280, 17, 1360},  // window 1, frame 1: (1 x 16 + 1) x 80
        {te::ChunkSize::ms160, 0, 0},
    };
    for (const auto& c : cases) {
        const te::Geometry g = te::geometryOf(c.size);
        SCOPED_TRACE(g.folder + " " + std::to_string(c.frame));
        auto manager = loaded(c.size);
        std::vector<std::string> partials;
        manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        const std::size_t count = c.frame + static_cast<std::size_t>(g.encoderFrames) + 1;
        feed(*manager, te::spell(c.size, frames(count, {{c.frame, hello}, {c.frame + 1, pair}})));
        EXPECT_EQ(manager->getPartialTranscript(), "hello two tokens");
        EXPECT_EQ(manager->getTokenTimestampsMs(),
                  (std::vector<std::int64_t>{c.ms, c.ms + manager->chunkSize().frameDurationMs(),
                                             c.ms + manager->chunkSize().frameDurationMs()}));
        EXPECT_EQ(manager->getRawTokenStrings(),
                  (std::vector<std::string>{kMarker + "hello", kMarker + "two", kMarker + "tokens"}));
        // One callback per window with new tokens, each with the whole transcript so far.
        ASSERT_FALSE(partials.empty());
        EXPECT_EQ(partials.back(), "hello two tokens");
        EXPECT_EQ(partials.front().substr(0, 5), "hello");
    }
}

TEST_F(StreamingEouAsrManagerWindowsTest, ComputesTimesFromTheWindowsFirstFrame) {
    EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(20, std::vector<std::int64_t>{3, 3, 0}, 80),
              (std::vector<std::int64_t>{1840, 1840, 1600}));
    EXPECT_TRUE(StreamingEouAsrManager::computeTokenTimestampsMs(5, {}, 40).empty());
}

TEST_F(StreamingEouAsrManagerWindowsTest, NamesTokensTheVocabularyLacks) {
    te::ModelSetScript script = standardScript();
    script.vocabularyText = R"({"100": ")" + kMarker + R"(hello"})";
    auto manager = std::make_unique<StreamingEouAsrManager>();
    manager->loadModels(set({}, script, "sparse"));
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(8, {{0, hello}, {1, world}})));
    EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{kMarker + "hello", "<id:101>"}));
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
}

TEST_F(StreamingEouAsrManagerWindowsTest, FinishDecodesFullWindowsThenPadsOnlyTheTail) {
    // 3000 samples with a token in stream frame 3 ([1920, 2560)): the full window [0, 2560) decodes
    // frames 0 and 1; the tail [1280, 3000) padded to one window decodes frames 2 and 3.
    auto manager = loaded(te::ChunkSize::ms160);
    std::vector<float> audio = te::spell(te::ChunkSize::ms160, frames(5, {{3, hello}}));
    audio.resize(3000);
    append(*manager, audio);
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(manager->statistics().windows, 2);
    // The lists are emptied with the transcript; a second finish has nothing left.
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty());
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->statistics().windows, 2);
}

TEST_F(StreamingEouAsrManagerWindowsTest, FinishPadsAShortTailWithZeros) {
    auto manager = loaded(te::ChunkSize::ms160, 1280, true);
    EXPECT_TRUE(manager->debugFeatures());
    // 100 samples and 2460 zeros: mel frames 2 and later see only the zeros, the logarithm of the floor.
    append(*manager, std::vector<float>(100, 0.25f));
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->statistics().windows, 1);
    EXPECT_EQ(manager->finish(), "");  // nothing left
    EXPECT_EQ(manager->statistics().windows, 1);
    // Then a token, and 1280 samples pending with 100 more: one padded window again.
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})));
    append(*manager, std::vector<float>(100, 0.25f));
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(manager->statistics().windows, 3);

    const fs::path dump = scratch / "features.json";
    manager->saveDebugFeatures(dump);
    const auto document = nlohmann::json::parse(platform::foundation::readFile(dump));
    ASSERT_EQ(document["count"], 3 * 128 * 17);
    const auto& mel = document["mel_features"];
    ASSERT_EQ(mel.size(), 3u * 128 * 17);
    const float floorLog = std::log(5.9604645e-08f);
    const auto at = [&](int window, int band, int frame) {
        return mel[static_cast<std::size_t>(window * 128 * 17 + band * 17 + frame)].get<float>();
    };
    bool signal = false;
    for (int band = 0; band < 128; ++band) {
        signal = signal || at(0, band, 0) > floorLog + 1;
        for (int frame = 2; frame < 17; ++frame)
            ASSERT_NEAR(at(0, band, frame), floorLog, 1e-4) << band << " " << frame;
        for (int frame = 10; frame < 17; ++frame)
            ASSERT_NEAR(at(2, band, frame), floorLog, 1e-4) << band << " " << frame;
    }
    EXPECT_TRUE(signal);  // the 100 samples are there, at the start
    EXPECT_TRUE(logs.contains("INFO StreamingEOU: Dumped 6528 features to " + dump.string()));
}

TEST_F(StreamingEouAsrManagerWindowsTest, WritesAnEmptyDumpWithoutDebugFeatures) {
    auto manager = loaded(te::ChunkSize::ms160);
    feed(*manager, std::vector<float>(2560, 0.0f));
    const fs::path dump = scratch / "empty.json";
    manager->saveDebugFeatures(dump);
    const auto document = nlohmann::json::parse(platform::foundation::readFile(dump));
    EXPECT_EQ(document, nlohmann::json::parse(R"({"count": 0, "mel_features": []})"));
    EXPECT_TRUE(logs.contains("INFO StreamingEOU: Dumped 0 features to " + dump.string()));
}

TEST_F(StreamingEouAsrManagerWindowsTest, ProcessAppendsAndDrainsAndReturnsNoText) {
    auto manager = loaded(te::ChunkSize::ms160);
    EXPECT_EQ(manager->process(*te::pcmBuffer(te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})))), "");
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
}

TEST_F(StreamingEouAsrManagerWindowsTest, InjectsSilenceOfValidDurationsOnly) {
    auto manager = loaded(te::ChunkSize::ms160);
    manager->injectSilence(0.25);  // 4000 samples: two windows, 1440 samples left
    manager->processBufferedAudio();
    EXPECT_EQ(manager->statistics().windows, 2);
    manager->injectSilence(0.0);
    const double invalid[] = {std::nan(""),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              -0.001,
                              1e12,
                              1e300};
    for (const double seconds : invalid) {
        SCOPED_TRACE(seconds);
        try {
            manager->injectSilence(seconds);
            FAIL() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        }
    }
    // Nothing was appended: the 1440 samples left need 1120 more for the next window.
    manager->injectSilence(0.0625);  // 1000 samples
    manager->processBufferedAudio();
    EXPECT_EQ(manager->statistics().windows, 2);
    manager->injectSilence(0.0078125);  // 125 samples
    manager->processBufferedAudio();
    EXPECT_EQ(manager->statistics().windows, 3);
}

TEST_F(StreamingEouAsrManagerWindowsTest, CancellationStopsBetweenWindows) {
    auto manager = loaded(te::ChunkSize::ms160);
    append(*manager, te::spell(te::ChunkSize::ms160, frames(12, {{0, hello}})));  // five windows
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(manager->processBufferedAudio(before.get_token()), platform::dispatch::CancellationError);
    EXPECT_THROW(manager->finish(before.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(manager->statistics().windows, 0);

    // A stop asked for during a window lets that window finish and decodes no further one.
    std::stop_source during;
    manager->setPartialCallback([&](const std::string&) { during.request_stop(); });
    EXPECT_THROW(manager->processBufferedAudio(during.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(manager->statistics().windows, 1);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    manager->processBufferedAudio();
    EXPECT_EQ(manager->statistics().windows, 5);
}

TEST_F(StreamingEouAsrManagerWindowsTest, RefusesToDecodeBeforeALoad) {
    StreamingEouAsrManager manager;
    EXPECT_EQ(manager.finish(), "");  // nothing pending, no tokenizer
    append(manager, std::vector<float>(100, 0.0f));
    EXPECT_THROW(manager.finish(), ASRError);
    append(manager, std::vector<float>(2560, 0.0f));
    try {
        manager.processBufferedAudio();
        FAIL() << "decoded without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST_F(StreamingEouAsrManagerWindowsTest, AMissingEncoderOutputFailsTheWindowAndChangesNothing) {
    te::ModelSetOptions options;
    options.omittedEncoderOutputs = {"encoded_output"};
    StreamingEouAsrManager manager;
    manager.loadModels(set(options));
    append(manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            manager.processBufferedAudio();
            FAIL() << "decoded without an encoder output";
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), "ASR processing failed: Missing encoder output");
        }
        EXPECT_EQ(manager.statistics().windows, 0);
        EXPECT_EQ(manager.statistics().encoderCalls, attempt + 1);
    }
}

TEST_F(StreamingEouAsrManagerWindowsTest, FeedsTheEncoderItsOwnCaches) {
    // The call-count tone in window 3 names the encoder calls before it: 3 when the length cache
    // comes back each window, 0 when the encoder does not return it.
    for (bool returned : {true, false}) {
        SCOPED_TRACE(returned);
        te::ModelSetOptions options;
        if (!returned) options.omittedEncoderOutputs = {"new_cache_last_channel_len"};
        StreamingEouAsrManager manager;
        manager.loadModels(set(options));
        feed(manager, te::spell(te::ChunkSize::ms160, frames(10, {{6, calls}})));
        EXPECT_EQ(manager.getRawTokenStrings(),
                  (std::vector<std::string>{kMarker + (returned ? "w3" : "w0")}));
    }
}

}  // namespace
}  // namespace aurelon::eoutest
