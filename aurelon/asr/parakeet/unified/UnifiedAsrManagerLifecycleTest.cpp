// The offline unified recogniser behind the streaming interface (audio collected, transcribed at
// finish()), reset and clean-up, and loading from folders and from a local hub.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedOfflineTestSupport.h"
#include "aurelon/asr/parakeet/unified/UnifiedRnntDecoder.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"

namespace aurelon::unifiedtest {
namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using UnifiedAsrManagerFacadeTest = UnifiedOfflineTest;
using UnifiedAsrManagerLoadingTest = UnifiedOfflineTest;

// A configuration that differs from the default only in its compute units.
MLModelConfiguration unitsOf(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

TEST_F(UnifiedAsrManagerFacadeTest, CollectsAudioAndTranscribesItAtFinish) {
    auto manager = offline();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // Nothing buffered yet: an empty text, and the callback hears it.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(partials, (std::vector<std::string>{""}));

    // The length 10 gives 12,800 samples, so one step is 1,280 samples, or 80 ms at 16 kHz. The
    // pieces "he" and "llo" at steps 2 and 3 join into one word.
    append(*manager, spell(10, {{2, he}, {3, llo}}));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    // processBufferedAudio() has run by now, and neither a text nor an encoder call has come of
    // it.
    EXPECT_EQ(manager->statistics().encoderCalls, 0);
    EXPECT_EQ(manager->bufferedSampleCount(), 12'800);
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    // The second finish() hears only what came after the first.
    append(*manager, spell(10, {{4, world}}));
    EXPECT_EQ(manager->finish(), "world");
    // One callback for each finish(), with the whole text of that stretch and not the text so far.
    EXPECT_EQ(partials, (std::vector<std::string>{"", "hello", "world"}));

    // reset() empties the buffer and the text and keeps the models.
    append(*manager, spell(10, {{4, world}}));
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    append(*manager, spell(10, {{4, hello}}));
    // The "world" appended before the reset must not turn up in front.
    EXPECT_EQ(manager->finish(), "hello");
}

// Buffers at 48 kHz are resampled as one signal: pieces of any size (a single frame gives a third of
// a sample) are transcribed as one buffer of the whole signal is, and that as the audio at 16 kHz.
TEST_F(UnifiedAsrManagerFacadeTest, PiecesAt48kHzAreHeardAsOneBufferOfTheWhole) {
    // The gap before "world" at step 7 is no silence test: the expected text has a space there
    // because it is a separate word, unlike the continuation "llo".
    const auto audio = spell(10, {{2, he}, {3, llo}, {7, world}});
    const auto audio48k = testing::streaming::atRate(audio, 48000);
    // Each run has a new manager, so no filter state or buffered audio passes from one piece size
    // to the next. A size of 0 stands for the whole signal in one buffer.
    const auto run = [&](std::size_t piece) {
        auto manager = offline();
        const std::size_t step = piece == 0 ? audio48k.size() : piece;
        for (std::size_t at = 0; at < audio48k.size(); at += step) {
            const auto begin = audio48k.begin() + static_cast<std::ptrdiff_t>(at);
            // The last piece is shortened to what is left: 10 frames in steps of 4 give 4, 4 and
            // 2.
            const auto end = begin + static_cast<std::ptrdiff_t>(std::min(step, audio48k.size() - at));
            manager->appendAudio(*testing::streaming::pcmBuffer(std::vector<float>(begin, end), 48000));
        }
        return manager->finish();
    };
    // The reference gets the audio at 16 kHz directly, so a difference in the runs points to the
    // resampling or the joining of pieces.
    auto reference = offline();
    append(*reference, audio);
    const std::string expected = reference->finish();
    // Fatal on purpose: with a wrong reference the comparisons below would say nothing.
    ASSERT_EQ(expected, "hello world");
    EXPECT_EQ(run(0), expected);
    for (const std::size_t piece : testing::streaming::kPieceSizesAt48k) {
        SCOPED_TRACE(testing::Message() << piece << " frames at 48 kHz");
        EXPECT_EQ(run(piece), expected);
    }
}

TEST_F(UnifiedAsrManagerFacadeTest, AudioAppendedDuringFinishWaitsForTheNextOne) {
    auto manager = offline();
    bool appended = false;
    // The handler runs inside finish() and appends, which takes the manager's mutex. If that were
    // held during callbacks, this test would hang.
    manager->setProgressHandler([&](double) {
        // Still inside the first finish(): its audio was taken when it started.
        if (!appended) append(*manager, spell(10, {{4, world}}));
        // Limits the append to the first report. The handler stays set, so without the flag the
        // later finish() would add audio again.
        appended = true;
    });
    // 300 steps are 384,000 samples, or 24 s, which is more than one 15 s window. The "!" at step
    // 250 lies 20 s in, so it is heard only if the audio beyond the first window is transcribed
    // too.
    append(*manager, spell(300, {{5, hello}, {250, bang}}));
    EXPECT_EQ(manager->finish(), "hello!");
    EXPECT_TRUE(appended);
    // Just the 10 steps from the handler; the 384,000 samples of the finished stretch are gone.
    EXPECT_EQ(manager->bufferedSampleCount(), 12'800);
    EXPECT_EQ(manager->finish(), "world");
}

TEST_F(UnifiedAsrManagerFacadeTest, AFailedFinishKeepsTheAudioAndTheText) {
    auto manager = offline();
    append(*manager, spell(10, {{2, hello}}));
    EXPECT_EQ(manager->finish(), "hello");
    // A spelled marker that makes the joint model fail, so the error comes from the middle of a
    // transcription and not from the checks before it.
    append(*manager, spell(10, {{2, failJoint}}));
    std::vector<std::string> partials;
    // Set after the successful finish(), so anything recorded here could only come from the failed
    // one.
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_ANY_THROW(manager->finish());
    // All 12,800 samples were taken out for the attempt and put back when it threw.
    EXPECT_EQ(manager->bufferedSampleCount(), 12'800);
    // The text of the last success remains; a failure neither clears nor replaces it.
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_TRUE(partials.empty());

    // Before loading: refused before the buffer is touched.
    UnifiedAsrManager unloaded(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                               UnifiedEncoderPrecision::int8);
    // Refused even with an empty buffer, where a loaded manager would return an empty text.
    EXPECT_THROW(unloaded.finish(), ASRError);
    append(unloaded, spell(10, {{2, hello}}));
    try {
        unloaded.finish();
        FAIL() << "finished";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    // The check comes before the buffer is taken, so here nothing had to be put back.
    EXPECT_EQ(unloaded.bufferedSampleCount(), 12'800);
    unloaded.processBufferedAudio();  // never fails
    // Loading leaves buffered audio alone: what was appended before the models arrived is
    // transcribed afterwards.
    unloaded.loadModels(offlineSet());
    EXPECT_EQ(unloaded.finish(), "hello");
}

TEST_F(UnifiedAsrManagerFacadeTest, CleanupDropsTheModelsAndALoadBringsThemBack) {
    // Cleaning up a manager that never loaded anything must work as well, and logs the same single
    // line.
    UnifiedAsrManager never(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                            UnifiedEncoderPrecision::int8);
    never.cleanup();
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"INFO UnifiedOffline: UnifiedAsrManager resources cleaned up"}));

    auto manager = offline();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    append(*manager, spell(10, {{2, hello}}));
    EXPECT_EQ(manager->finish(), "hello");
    // Left unfinished on purpose, so that cleanup() has buffered audio to drop.
    append(*manager, spell(10, {{2, hello}}));
    manager->cleanup();
    // The getters return null handles after a clean-up, so callers have to check them.
    EXPECT_FALSE(manager->encoderModel());
    EXPECT_FALSE(manager->decoderModel());
    EXPECT_FALSE(manager->jointDecisionModel());
    EXPECT_FALSE(manager->hasTokenizer());
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    // The missing models are reported before the empty input is looked at; otherwise this would
    // return an empty text.
    EXPECT_THROW(manager->transcribe(std::vector<float>{}), ASRError);
    manager->loadModels(offlineSet());
    append(*manager, spell(10, {{2, world}}));
    EXPECT_EQ(manager->finish(), "world");
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "world"}));  // the callback stayed
}

// Covers the path where reset() throws inside the noexcept cleanup(): the models must still go,
// and no exception may get out.
TEST_F(UnifiedAsrManagerFacadeTest, CleanupDropsEveryModelWhenTheDecoderResetRunsOutOfMemory) {
    auto manager = offline();
    append(*manager, spell(10, {{2, hello}}));
    EXPECT_EQ(manager->finish(), "hello");

    // From here on the decoder gets no memory for a new state, as when memory is exhausted.
    int refused = 0;
    // rnntDecoder() hands out the manager's own decoder, not a copy, so this allocator also serves
    // the manager's later resets. `refused` counts the attempts.
    manager->rnntDecoder()->setStateAllocator([&](const UnifiedConfig&) -> UnifiedRnntDecoder::Array {
        ++refused;
        throw std::bad_alloc();
    });
    append(*manager, spell(10, {{2, hello}}));
    // Outside cleanup() the error reaches the caller.
    EXPECT_THROW(manager->reset(), std::bad_alloc);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(manager->bufferedSampleCount(), 0);  // emptied before the decoder failed

    // Only the handles of this test and of the manager keep the parts alive.
    const std::weak_ptr<const MLModel> encoder = manager->encoderModel();
    // Made from temporary shared pointers that are gone at the end of the statement, so these
    // handles observe the parts without keeping them alive.
    const std::weak_ptr<const MLModel> decoder = manager->decoderModel();
    const std::weak_ptr<const MLModel> joint = manager->jointDecisionModel();
    const std::weak_ptr<UnifiedRnntDecoder> rnnt = manager->rnntDecoder();
    // New audio after the failed reset, to show that the clean-up empties the buffer although its
    // decoder reset fails again.
    append(*manager, spell(10, {{2, world}}));
    // The list below is compared in full, so earlier lines have to go first.
    logs.clear();
    manager->cleanup();
    EXPECT_EQ(refused, 2);  // the clean-up's own reset failed too
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"INFO UnifiedOffline: UnifiedAsrManager resources cleaned up"}));
    EXPECT_FALSE(manager->encoderModel());
    EXPECT_FALSE(manager->decoderModel());
    EXPECT_FALSE(manager->jointDecisionModel());
    EXPECT_FALSE(manager->rnntDecoder());
    EXPECT_FALSE(manager->hasTokenizer());
    // Null getters show only that the fields were emptied. Expired pointers show that the objects
    // themselves were destroyed, with no forgotten owner left.
    EXPECT_TRUE(encoder.expired());
    EXPECT_TRUE(decoder.expired());
    EXPECT_TRUE(joint.expired());
    EXPECT_TRUE(rnnt.expired());
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    EXPECT_EQ(manager->getPartialTranscript(), "");

    // ADD_FAILURE records the miss and carries on, so the remaining calls are still checked. An
    // exception of another type is not caught here and fails the test.
    const auto refusedAsNotInitialized = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    };
    refusedAsNotInitialized([&] { manager->transcribe(spell(10, {{2, hello}})); });
    refusedAsNotInitialized([&] { manager->transcribe(std::vector<float>{}); });
    // Appending needs no models. This audio survives the refused finish() and is what the finish()
    // after the load transcribes.
    append(*manager, spell(10, {{2, hello}}));
    refusedAsNotInitialized([&] { manager->finish(); });

    // A new load brings a decoder with ordinary allocation, and the kept audio transcribes.
    manager->loadModels(offlineSet());
    EXPECT_EQ(manager->finish(), "hello");
    // A full reset() now succeeds, which it could not with the refusing allocator.
    manager->reset();
    append(*manager, spell(10, {{2, world}}));
    EXPECT_EQ(manager->finish(), "world");
    // Still 2: the allocator went with the old decoder and was not passed on to the new one.
    EXPECT_EQ(refused, 2);
}

TEST_F(UnifiedAsrManagerLoadingTest, PlacesTheEncoderAndRunsTheSmallModelsOnTheCpu) {
    const auto config = UnifiedConfig::parakeetUnifiedOffline15s();
    struct Case {
        UnifiedEncoderPrecision precision;
        MLComputeUnits configured, encoder;
    };
    // Only int8 with `all` is moved, to CPU and Neural Engine. A narrower choice such as cpuAndGPU
    // is kept for int8, and fp16 keeps whatever was configured, including `all`.
    const Case cases[] = {
        {UnifiedEncoderPrecision::int8, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine},
        {UnifiedEncoderPrecision::int8, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
        {UnifiedEncoderPrecision::fp16, MLComputeUnits::all, MLComputeUnits::all},
        {UnifiedEncoderPrecision::fp16, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.precision)) + " " + computeUnitsName(c.configured));
        UnifiedAsrManager manager(unitsOf(c.configured), config, c.precision);
        const fs::path folder = offlineSet(config, c.precision);
        // Drops what building the manager and the folder may have logged, so the comparison below
        // sees the load alone.
        logs.clear();
        manager.loadModels(folder);
        EXPECT_EQ(manager.encoderModel()->configuration().computeUnits, c.encoder);
        // The same for all four cases: the configured units apply to the encoder and never reach
        // the two small models.
        EXPECT_EQ(manager.decoderModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager.jointDecisionModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager.encoderModel()->url().filename(), config.family().offlineEncoderFile(c.precision));
        // This family has no prompt id, so the load installs a null prompt array.
        EXPECT_FALSE(manager.promptId());
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{
                      "INFO UnifiedOffline: Loading Parakeet Unified 0.6B offline CoreML models from " +
                          folder.string() + "...",
                      "INFO UnifiedOffline: Parakeet Unified 0.6B offline models loaded (15 s window, 2 s "
                      "overlap)."}));
    }
    // Without a configuration of its own the manager starts with CPU and Neural Engine, here
    // checked before any load.
    UnifiedAsrManager defaults(std::nullopt, config, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(defaults.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(UnifiedAsrManagerLoadingTest, AFailedEncoderKeepsThePreviousOne) {
    const auto config = UnifiedConfig::parakeetUnifiedOffline15s();
    // A folder with the other precision's encoder only.
    const fs::path int8Only = offlineSet(config, UnifiedEncoderPrecision::int8);
    const fs::path fp16Only = offlineSet(config, UnifiedEncoderPrecision::fp16);
    struct Case {
        UnifiedEncoderPrecision precision;
        fs::path good, bad;
        bool logged;
    };
    // Each precision gets the other's folder as the bad one, where its own encoder file is absent.
    // The long advice in the log is expected for int8 only, since it recommends switching to fp16.
    for (const Case& c : {Case{UnifiedEncoderPrecision::int8, int8Only, fp16Only, true},
                          Case{UnifiedEncoderPrecision::fp16, fp16Only, int8Only, false}}) {
        SCOPED_TRACE(rawValue(c.precision));
        UnifiedAsrManager manager(std::nullopt, config, c.precision);
        manager.loadModels(c.good);
        const auto encoder = manager.encoderModel();
        logs.clear();
        // The encoder is loaded first, so the failure comes before any other part could be
        // replaced.
        EXPECT_THROW(manager.loadModels(c.bad), platform::coreml::MLModelError);
        EXPECT_EQ(
            logs.contains("ERROR UnifiedOffline: int8 unified encoder failed to load. On some A-series chips "
                          "(A16 verified) it cannot build an execution plan on any compute unit even from an "
                          "intact download \u2014 retry with encoderPrecision: .fp16. Underlying error: "),
            c.logged);
        EXPECT_EQ(logs.lines().size(), c.logged ? 2u : 1u);  // the loading line, and the advice for int8
        // Compares pointers: it must be the very same model object, not an equal one loaded again.
        EXPECT_EQ(manager.encoderModel(), encoder);
        // The old encoder still works with its decoder, joint model and vocabulary.
        EXPECT_EQ(manager.transcribe(spell(10, {{2, hello}})), "hello");
    }
}

class UnifiedAsrManagerHubTest : public testing::HubTest {
protected:
    // Holds the model files to be served, apart from the download folders, so a file found there
    // later must have come through the hub.
    testing::TemporaryDirectory staging{"unified-offline-staging"};
};

TEST_F(UnifiedAsrManagerHubTest, FetchesTheOfflineEncoderOfItsPrecision) {
    const auto config = UnifiedConfig::parakeetUnifiedOffline15s();
    // Serves both offline encoders and a streaming one from the same repository. Otherwise the
    // checks that the others are absent would pass for lack of anything to fetch.
    serveModelSet(hub, staging.path(), config.family(),
                  {offlineOptions(config, UnifiedEncoderPrecision::int8),
                   offlineOptions(config, UnifiedEncoderPrecision::fp16),
                   optionsFor(UnifiedConfig::parakeetUnified2080ms())});
    struct Case {
        UnifiedEncoderPrecision precision;
        const char* encoder;
        const char* other;
    };
    for (const Case c : {Case{UnifiedEncoderPrecision::int8, "parakeet_unified_encoder_int8.mlmodelc",
                              "parakeet_unified_encoder.mlmodelc"},
                         Case{UnifiedEncoderPrecision::fp16, "parakeet_unified_encoder.mlmodelc",
                              "parakeet_unified_encoder_int8.mlmodelc"}}) {
        SCOPED_TRACE(c.encoder);
        // A root for each precision: in a shared one the first case's encoder would still be there
        // when the second checks that it is absent.
        const fs::path root = models / rawValue(c.precision);
        const fs::path folder = root / "parakeet-unified";
        UnifiedAsrManager manager(std::nullopt, config, c.precision);
        std::vector<DownloadProgress> progress;
        // Takes the root, not the model folder; the manager adds the repository's folder name,
        // which gives `folder` above.
        manager.loadModels(root, unitsOf(MLComputeUnits::cpuOnly),
                           [&](const DownloadProgress& p) { progress.push_back(p); });
        EXPECT_FALSE(progress.empty());
        // Looks inside the .mlmodelc, which is a directory, so an empty one doesn't pass.
        EXPECT_TRUE(fs::exists(folder / c.encoder / "model.mil"));
        EXPECT_FALSE(fs::exists(folder / c.other));
        EXPECT_FALSE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"));
        // The configuration passed to loadModels() replaces the manager's default and stays, and
        // the encoder below was loaded with it.
        EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager.encoderModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        // Ends with a transcription, as files in the right places don't yet show that the
        // downloaded set works.
        append(manager, spell(10, {{2, he}, {3, llo}}));
        EXPECT_EQ(manager.finish(), "hello");
    }
}

}  // namespace
}  // namespace aurelon::unifiedtest
