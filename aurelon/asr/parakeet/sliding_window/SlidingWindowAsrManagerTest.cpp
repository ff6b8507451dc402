// The sliding-window recogniser's lifecycle over a batch recogniser whose window results are
// scripted: starting, buffers of any format, the update streams, finishing, resetting, cancelling,
// vocabulary boosting and error recovery.

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ctc/CtcModelPair.h"

namespace aurelon {
namespace {

using platform::avfoundation::AVAudioCommonFormat;
using platform::avfoundation::AVAudioFormat;
using platform::avfoundation::AVAudioPCMBuffer;
using testing_windows::DecodedWindow;
using testing_windows::FakeWindowRecognizer;
using testing_windows::kMark;
using Window = FakeWindowRecognizer::Window;
using Strings = std::vector<std::string>;
using Level = AppLogger::Level;

// The scripted recogniser, the fake clock, the captured log and the feeding helpers used below
// come from the support fixture; this class only names the suite and serves as base for the
// boosting tests.
class SlidingWindowAsrManagerTest : public testing_windows::SlidingWindowManagerTest {};

// Returns what() of the standard exception f throws, or an empty string when nothing is thrown. A
// call that unexpectedly succeeds therefore fails any comparison with a real message, and also the
// prefix checks, since rfind finds nothing in an empty string.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A buffer of `frames` frames in `format`, every channel of frame i holding value(i).
std::shared_ptr<const AVAudioPCMBuffer> bufferOf(const AVAudioFormat& format, std::uint32_t frames,
                                                 const std::function<float(std::uint32_t)>& value) {
    std::shared_ptr<AVAudioPCMBuffer> buffer = AVAudioPCMBuffer::make(format, frames);
    // The frame count given to make() is a capacity; the buffer's content is what frameLength
    // says, so it has to be set before the samples count as audio. With zero frames both loops
    // fall through and the buffer stays empty.
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = value(i);
            // Samples are placed by layout. Planar data has one pointer per channel, while
            // interleaved float data sits behind pointer 0 with the channel as an offset: with two
            // channels and a stride of 2, frame 3 of the right channel is element 7. The int16
            // branch selects the channel by pointer alone, so it expects a planar format, such as
            // the mono one used here.
            if (format.commonFormat() == AVAudioCommonFormat::pcmFormatInt16)
                buffer->int16ChannelData()[c][i * buffer->stride()] = static_cast<std::int16_t>(v * 32767.0f);
            else
                buffer->floatChannelData()[format.isInterleaved() ? 0 : c]
                                          [i * buffer->stride() + (format.isInterleaved() ? c : 0)] = v;
        }
    }
    return buffer;
}

TEST_F(SlidingWindowAsrManagerTest, StartingChecksTheConfigurationThenTheRecogniser) {
    // A valid configuration but no recogniser installed, so the start gets past validation and
    // stops at the missing recogniser.
    SlidingWindowAsrManager bare(SlidingWindowAsrConfig::defaultConfig(), &clock);
    EXPECT_EQ(errorOf([&] { bare.startStreaming(); }),
              "AsrManager not initialized. Call initialize() first.");
    // This manager has no recogniser either. Getting the configuration error instead of the
    // not-initialized one is what proves that the configuration is checked first.
    SlidingWindowAsrManager tooLong(SlidingWindowAsrConfig(11.0625, 1, 2, 2, 10, 0.85), &clock);
    EXPECT_EQ(errorOf([&] { tooLong.startStreaming(); }).rfind("Invalid configuration: ", 0), 0u);
    EXPECT_EQ(bare.source(), AudioSource::microphone);

    // Drops the lines logged by the two managers above, so that the count and the positions
    // checked below belong to the next manager alone.
    log.clear();
    auto manager = makeManager();
    // A negative layer count makes the allocation of the decoder state fail, which is the last
    // obstacle a start can meet. The source must still read microphone afterwards, although system
    // was asked for.
    fake->layers = -1;
    EXPECT_EQ(errorOf([&] {
                  manager->startStreaming(AudioSource::system);
              }).rfind("ASR processing failed: Failed to allocate decoder state: ", 0),
              0u);
    EXPECT_EQ(manager->source(), AudioSource::microphone);  // nothing changed
    fake->layers = 2;
    // The same manager can start now, because the failed attempt left no recognition task behind
    // that would make this a second start.
    manager->startStreaming(AudioSource::system);
    EXPECT_EQ(manager->source(), AudioSource::system);
    EXPECT_EQ(manager->finish(), "");
    const auto all = lines();
    // One line from construction, one from the failed start, two from the successful start, two
    // from the recognition task and two from finish(). The failed attempt accounts for the
    // repeated "Starting" line: it is written before the decoder state is allocated.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(Strings(all.begin(), all.begin() + 4),
              (Strings{
                  "Initialized SlidingWindowAsrManager with config: chunk=11.0s left=2.0s right=2.0s",
                  "Starting sliding-window ASR engine for source: system...",
                  "Starting sliding-window ASR engine for source: system...",
                  "Sliding-window ASR engine started successfully",
              }));
    // The task's lines interleave with finish()'s; the task reports its end before the final text.
    EXPECT_TRUE(logged("Recognition task started, waiting for audio..."));
    EXPECT_TRUE(logged("Finishing sliding-window ASR..."));
    EXPECT_EQ(all[6], "Recognition task completed");
    EXPECT_EQ(all[7], "Final transcription: 0 characters");
}

TEST_F(SlidingWindowAsrManagerTest, ASecondStartWhileTheTaskReadsIsRefused) {
    // One window with tokens 1 and 2 at frames 1 and 2; the fake's vocabulary spells them "w1" and
    // "w2".
    fake->script = {Window{{1, 2}, {1, 2}}};
    auto manager = makeManager();
    manager->startStreaming(AudioSource::microphone);
    try {
        manager->startStreaming(AudioSource::system);
        ADD_FAILURE() << "started twice";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::streamAlreadyExists);
        EXPECT_STREQ(error.what(), "A stream already exists for source: system");
    }
    EXPECT_EQ(manager->source(), AudioSource::microphone);
    // 100000 samples are fewer than the 208000 (11 s chunk plus 2 s right context) that the first
    // window waits for, so it is finish() that gets them decoded, as one last window.
    feed(*manager, 0, 100000);
    EXPECT_EQ(manager->finish(), "w1 w2");

    // After finish() a restart only finds the ended input: nothing more is decoded.
    manager->streamAudio(testing_windows::monoBuffer(testing_windows::countingSamples(0, 200000)));
    manager->startStreaming(AudioSource::system);
    // The restart itself is accepted and takes the new source, but it does not clear the text:
    // finish() returns the earlier result again, and the single decode call shows that the 200000
    // samples were dropped.
    EXPECT_EQ(manager->finish(), "w1 w2");
    EXPECT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(manager->source(), AudioSource::system);
}

TEST_F(SlidingWindowAsrManagerTest, BuffersOfEveryFormatBecomeSixteenKilohertzMono) {
    auto manager = makeManager();
    manager->startStreaming();
    const auto mono = testing_windows::monoBuffer(testing_windows::countingSamples(0, 8000));
    // Half a second at 48 kHz: 24000 frames shrink by a factor of three to about 8000 samples at
    // 16 kHz. Both channels carry the same sine, so mixing down does not cancel it.
    const auto stereo =
        bufferOf(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, true), 24000,
                 [](std::uint32_t i) { return 0.25f * static_cast<float>(std::sin(0.05 * i)); });
    const auto int16 = bufferOf(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false),
                                1000, [](std::uint32_t) { return 0.5f; });
    const auto empty = bufferOf(*AVAudioFormat::standard(16000, 1), 0, [](std::uint32_t) { return 1.0f; });
    // The four buffers add up to roughly 17000 samples, far below a full window, so everything
    // ends up in the one window flushed by finish() and its sample count can be checked as a plain
    // sum.
    for (const auto& buffer : {mono, stereo, int16, empty}) manager->streamAudio(buffer);
    manager->finish();

    // The expected lengths come from converting the same buffers here with the manager's own slice
    // size of 1'048'576 frames. The resampler may round by a sample or two, so the sum below uses
    // real sizes rather than 8000.
    AudioConverter converter;
    const auto stereoSamples = converter.convertBuffer(*stereo, converter.targetFormat(), 1'048'576);
    const auto int16Samples = converter.convertBuffer(*int16, converter.targetFormat(), 1'048'576);
    EXPECT_NEAR(static_cast<double>(stereoSamples.size()), 8000.0, 2.0);
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sampleCount,
              static_cast<std::int64_t>(8000 + stereoSamples.size() + int16Samples.size()));
    EXPECT_EQ(calls[0].firstSample, 0.0f);  // the mono buffer's values, copied
    // The last sample comes from the int16 buffer, which shows that the order was kept and that
    // the empty buffer added nothing. 0.5 was stored as 16383 (16383.5 truncated), hence the
    // tolerance.
    EXPECT_NEAR(calls[0].lastSample, 0.5f, 1e-3);
}

TEST_F(SlidingWindowAsrManagerTest, AnUnconvertibleBufferIsLoggedAndStreamingGoesOn) {
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    manager->startStreaming();
    // Microphone audio with a sample that is not a number.
    const auto unusual = bufferOf(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, true),
                                  4800, [](std::uint32_t i) { return i == 100 ? std::nanf("") : 0.1f; });
    // The converter is asked directly for its message, so the test does not depend on the wording.
    // FAIL() leaves the test at once if the buffer turns out to be convertible, since the rest
    // would then mean nothing.
    std::string description;
    try {
        AudioConverter converter;
        converter.convertBuffer(*unusual, converter.targetFormat(), 1'048'576);
        FAIL() << "the buffer converts";
    } catch (const AudioConverterError& error) {
        description = error.what();
    }
    // Good audio goes in on both sides of the bad buffer. The single window of 16000 samples
    // checked at the end is 8000 + 8000: the failed buffer contributes no samples and leaves no
    // gap in the positions.
    feed(*manager, 0, 8000);
    manager->streamAudio(unusual);
    feed(*manager, 8000, 8000);
    manager->finish();

    // Token consumers receive the converter's own error, not the SlidingWindowAsrError wrapped
    // around it in the log. Revisions that arrive before the error are read and ignored.
    try {
        while (tokens.next()) {
        }
        ADD_FAILURE() << "the token stream ended normally";
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.what(), description);
    }
    const Strings expected{
        "Audio buffer processing error: Audio buffer processing failed: " + description,
        "Attempting error recovery for: Audio buffer processing failed: " + description,
        "Recovering from audio buffer error",
    };
    const auto all = lines();
    // Searches for the three lines as one unbroken run, wherever it lies in the log, because the
    // lines before and after it are not of interest here.
    EXPECT_NE(std::search(all.begin(), all.end(), expected.begin(), expected.end()), all.end());
    // Only windows that fail to decode are counted; a buffer that cannot be converted is not a
    // failed window.
    EXPECT_EQ(manager->failedWindowCount(), 0);
    EXPECT_EQ(decodedWindows(), (std::vector<DecodedWindow>{{0, 16000, true, 0}}));
}

TEST_F(SlidingWindowAsrManagerTest, BuffersAfterFinishOrCancelAreDropped) {
    for (bool cancelling : {false, true}) {
        SCOPED_TRACE(cancelling ? "cancel" : "finish");
        // A new fake for each round, so the call list checked at the end holds nothing from the
        // previous one. It must be replaced before makeManager(), which installs it.
        fake = std::make_shared<FakeWindowRecognizer>();
        auto manager = makeManager();
        manager->startStreaming();
        if (cancelling)
            manager->cancel();
        else
            manager->finish();
        // 250000 samples would be enough for a complete window (208000), so an empty call list
        // means the audio was dropped and not merely waiting for more.
        feed(*manager, 0, 250000);
        // Starting again gives a task the chance to read whatever the input might still hold;
        // without it, queued buffers would go unnoticed.
        manager->startStreaming();
        EXPECT_EQ(manager->finish(), "");
        EXPECT_TRUE(fake->calls().empty());
    }
}

TEST_F(SlidingWindowAsrManagerTest, ASecondUpdateStreamTakesOver) {
    fake->script = {Window{{1}, {1}}, Window{{2}, {1}}, Window{{3}, {1}}};
    auto manager = makeManager();
    auto first = manager->transcriptionUpdates();
    manager->startStreaming();
    // Exactly the first window: 176000 samples of chunk and 32000 of right context. Each further
    // window needs another 176000, so the next feed brings the total to 384000 and completes the
    // second.
    feed(*manager, 0, 208000);
    // Blocks until the first window is published. This has to happen before the second stream is
    // made, or the update could go to the wrong reader.
    const auto one = first.next();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "w1");
    EXPECT_EQ(one->tokenIds, (std::vector<int>{1}));
    EXPECT_FALSE(one->ctcDetectedTerms);
    EXPECT_EQ(one->timestamp, clock.wallNow());

    auto second = manager->transcriptionUpdates();
    feed(*manager, 208000, 176000);
    const auto two = second.next();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->text, "w2");
    // Checked only after the second stream has delivered its update, so the window is known to be
    // published and an empty first stream is no accident of timing.
    EXPECT_FALSE(first.tryNext());
    // The first reader stops: the second keeps receiving.
    first.cancel();
    // The last 32000 samples served the second window only as right context. Flushing them makes
    // the third window, which moves "w2" from volatile to confirmed.
    manager->finish();
    const auto three = second.next();
    ASSERT_TRUE(three);
    EXPECT_EQ(three->text, "w3");
    EXPECT_EQ(three->confirmedTranscript + "|" + three->volatileTranscript, "w1 w2|w3");
    // finish() leaves the stream open; cancel() ends it.
    manager->cancel();
    EXPECT_FALSE(second.next());
}

TEST_F(SlidingWindowAsrManagerTest, CancelStopsWithoutDecodingWhatIsQueued) {
    fake->script = {Window{{1}, {1}}, Window{{2}, {1}}};
    // Makes the first decode block until releaseAll(), which keeps the recognition task inside a
    // window while the test acts.
    fake->holdFrom(0);
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    // Enough audio for two windows (384000 samples), so that a second decode would take place if
    // cancel() did not prevent it.
    feed(*manager, 0, 400000);
    fake->waitForDecode(0);
    // While a window is being decoded, audio is taken and the text read without waiting.
    manager->streamAudio(testing_windows::monoBuffer(testing_windows::countingSamples(400000, 16000)));
    EXPECT_EQ(manager->volatileTranscript(), "");

    // cancel() gets its own thread because the decode is released only further down by this one.
    // Should it wait for the task, calling it here would block for good.
    std::thread canceller([&] { manager->cancel(); });
    // cancel() has ended the token stream (and everything else) before the decode is let go.
    EXPECT_THROW(
        {
            while (tokens.next()) {
            }
        },
        platform::dispatch::CancellationError);
    fake->releaseAll();
    canceller.join();
    // The one call is the held window; the second was queued but never begun. The held window is
    // not published either, so the update stream below ends without a value.
    EXPECT_EQ(fake->calls().size(), 1u);
    EXPECT_FALSE(updates.next());
    EXPECT_TRUE(logged("SlidingWindowAsrManager cancelled"));
    EXPECT_FALSE(logged("Recognition task completed"));
}

TEST_F(SlidingWindowAsrManagerTest, ResetWaitsForTheWindowBeingDecodedAndStartsOver) {
    fake->script = {Window{{1, 2}, {1, 2}}, Window{{3}, {1}}};
    fake->holdFrom(0);
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    manager->startStreaming(AudioSource::system);
    feed(*manager, 0, 208000);
    fake->waitForDecode(0);
    std::thread resetter([&] {
        manager->reset();
        // Noted only once reset() has come back, which lets the log show whether it waited.
        log.note("reset returned");
    });
    // Whichever line comes first decides. If reset() did not wait, "reset returned" would appear
    // and the comparison would fail instead of the test hanging.
    EXPECT_EQ(log.waitForAny({"Reset waits for the window being decoded", "reset returned"}),
              "Reset waits for the window being decoded");
    fake->releaseAll();
    resetter.join();

    // The window finished before the reset emptied everything: its revision came first.
    std::vector<SlidingWindowTokenUpdate> received;
    try {
        while (auto update = tokens.next()) received.push_back(*update);
        ADD_FAILURE() << "ended without error";
    } catch (const platform::dispatch::CancellationError&) {
    }
    // One revision for the held window, then the cancellation error: reset() ends the token
    // stream, but a revision already published is still delivered.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    EXPECT_TRUE(logged("SlidingWindowAsrManager reset for source: system"));

    // Streaming goes on, from sample 0 again.
    feed(*manager, 0, 100000);
    // The second scripted window, flushed from 100000 samples. "w1 w2" is missing from the result
    // because the reset discarded that text.
    EXPECT_EQ(manager->finish(), "w3");
    const auto windows = decodedWindows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1], (DecodedWindow{0, 100000, true, 0}));
    // The first window's tokens are not handed on as context, so the decode after a reset starts
    // like that of a new stream.
    EXPECT_TRUE(fake->calls()[1].previousTokens.empty());
}

class SlidingWindowBoostingTest : public SlidingWindowAsrManagerTest {
protected:
    SlidingWindowBoostingTest() { ::testing::ctc::writeModelPair(ctcFolder); }

    // Alternates two words, beginning with "world", so larger counts repeat terms. The tests that
    // use it depend on how many entries there are, not on distinct words.
    static CustomVocabularyContext terms(int count) {
        std::vector<CustomVocabularyTerm> list;
        for (int k = 0; k < count; ++k) list.emplace_back(k % 2 ? "hello" : "world");
        return CustomVocabularyContext{list};
    }

    ::testing::TemporaryDirectory tmp{"sliding-boosting"};
    // Built from tmp, so it must stay declared after it: members are initialised in declaration
    // order, and the constructor body then writes the model files here.
    std::filesystem::path ctcFolder = tmp / "parakeet-ctc-110m-coreml";
};

TEST_F(SlidingWindowBoostingTest, TheLogSaysWhetherTheVocabularyIsLarge) {
    auto manager = makeManager();
    const auto models = CtcModels::loadDirect(ctcFolder);
    // Eleven and ten sit on either side of the limit: a vocabulary is large from eleven entries
    // on. Repeated words count each time, as these eleven hold only two different ones.
    manager->configureVocabularyBoosting(terms(11), models);
    manager->configureVocabularyBoosting(terms(10), models);
    EXPECT_TRUE(logged("Vocabulary boosting configured with 11 terms (isLargeVocab: true)"));
    EXPECT_TRUE(logged("Vocabulary boosting configured with 10 terms (isLargeVocab: false)"));
}

TEST_F(SlidingWindowBoostingTest, TheFinalTextFollowsBoostingAndTheSpacingOfTheModel) {
    // The third window supersedes "sat on", whose text the transcript cannot find any more ("sat" was
    // confirmed): the tokens say "the cat mat", the transcript "the cat sat mat".
    const AsrVocabulary pieces{
        {1, kMark + "the"}, {2, kMark + "cat"}, {3, kMark + "sat"}, {4, kMark + "on"}, {5, kMark + "mat"}};
    // The final 2 in the third window is the number of earlier tokens it supersedes. The token
    // list goes from 1 2 3 4 to 1 2 and then gains 5, which reads "the cat mat".
    const std::vector<Window> script{Window{{1, 2, 3}, {1, 2, 3}}, Window{{4}, {10}},
                                     Window{{5}, {20}, {}, 2}};
    struct Case {
        bool boosting;
        AsrModelVersion version;
        std::string text;
    };
    // Without boosting the final text is built from the tokens. With boosting it is taken from the
    // transcript, because rescoring changes words and leaves the tokens as they were. Only the
    // boosted cases therefore keep "sat".
    const Case cases[] = {
        {false, AsrModelVersion::v3, "the cat mat"},
        {true, AsrModelVersion::v3, "the cat sat mat"},
        {false, AsrModelVersion::tdtJa, "the cat mat"},
        {true, AsrModelVersion::tdtJa, "the cat satonmat"},  // unspaced: nothing between the pieces
    };
    const auto models = CtcModels::loadDirect(ctcFolder);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.boosting ? "boosted " : "") + AsrModelVersionInfo::caseName(c.version));
        fake = std::make_shared<FakeWindowRecognizer>(pieces);
        fake->script = script;
        fake->version = c.version;
        auto manager = makeManager();
        if (c.boosting) manager->configureVocabularyBoosting(terms(2), models);
        auto updates = manager->transcriptionUpdates();
        manager->startStreaming();
        // 384000 samples complete two windows, and finish() flushes the third, so each script
        // entry is used once.
        feedSilence(*manager, 384000);
        EXPECT_EQ(manager->finish(), c.text);
        const auto first = updates.next();
        ASSERT_TRUE(first);
        // Silence holds no term: with boosting the list of detected terms is there and empty.
        EXPECT_EQ(first->ctcDetectedTerms, c.boosting ? std::optional<Strings>(Strings{}) : std::nullopt);
        // Unlike the detected terms, the applied ones are absent even with boosting when no word
        // was replaced.
        EXPECT_FALSE(first->ctcAppliedTerms);
    }
}

TEST_F(SlidingWindowBoostingTest, BoostingThatCannotBeBuiltLeavesTheOldOne) {
    auto manager = makeManager();
    manager->configureVocabularyBoosting(terms(2), CtcModels::loadDirect(ctcFolder));
    // Loading the models still succeeds without this file, so the failure arises inside
    // configureVocabularyBoosting(), which is the case under test. The session built before the
    // removal is unaffected.
    std::filesystem::remove(ctcFolder / "tokenizer.json");
    const auto broken = CtcModels::loadDirect(ctcFolder);
    EXPECT_ANY_THROW(manager->configureVocabularyBoosting(terms(3), broken));
    EXPECT_FALSE(logged("Vocabulary boosting configured with 3 terms (isLargeVocab: false)"));
    // Still boosted: the final text is the transcript's.
    fake->script = {Window{{1}, {1}}};
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    feedSilence(*manager, 50000);
    EXPECT_EQ(manager->finish(), "w1");
    const auto update = updates.next();
    ASSERT_TRUE(update);
    // Tests that the list is present, not that it holds something; silence leaves it empty. A
    // manager without boosting would have no list at all, so this is what shows that the old
    // session survived.
    EXPECT_TRUE(update->ctcDetectedTerms);
}

TEST_F(SlidingWindowAsrManagerTest, RecoveryReactsToEachKindOfError) {
    const auto cause = std::make_exception_ptr(std::runtime_error("disk"));
    struct Case {
        std::exception_ptr error;
        std::vector<testlog::Entry> lines;
    };
    const std::string category = "SlidingWindowASR";
    auto entry = [&](Level level, std::string message) {
        return testlog::Entry{level, category, std::move(message)};
    };
    // Kept as a constant because the loop below also compares against it, to recognise the cases
    // that end in a decoder reset.
    const std::string reset = "Successfully reset decoder state during error recovery";
    // Two of the cases reset the decoder: a failed window and an error that is not a
    // SlidingWindowAsrError. The others only log, with error level where nothing can be done
    // automatically.
    const Case cases[] = {
        {std::make_exception_ptr(SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone)),
         {entry(Level::warning,
                "Attempting error recovery for: A stream already exists for source: microphone"),
          entry(Level::error, "Stream already exists - cannot recover automatically")}},
        {std::make_exception_ptr(SlidingWindowAsrError::audioBufferProcessingFailed(cause)),
         {entry(Level::warning, "Attempting error recovery for: Audio buffer processing failed: disk"),
          entry(Level::info, "Recovering from audio buffer error")}},
        {std::make_exception_ptr(SlidingWindowAsrError::audioConversionFailed(cause)),
         {entry(Level::warning, "Attempting error recovery for: Audio conversion failed: disk"),
          entry(Level::info, "Recovering from audio conversion error")}},
        {std::make_exception_ptr(SlidingWindowAsrError::modelProcessingFailed(cause)),
         {entry(Level::warning, "Attempting error recovery for: Model processing failed: disk"),
          entry(Level::info, "Recovering from model processing error - resetting decoder state"),
          entry(Level::info, reset)}},
        {std::make_exception_ptr(SlidingWindowAsrError::invalidConfiguration("x")),
         {entry(Level::warning, "Attempting error recovery for: Invalid configuration: x"),
          entry(Level::error, "Configuration error cannot be recovered automatically")}},
        {std::make_exception_ptr(SlidingWindowAsrError::modelsNotLoaded()),
         {entry(Level::warning, "Attempting error recovery for: ASR models have not been loaded"),
          entry(Level::error, "Models not loaded - cannot recover automatically")}},
        {std::make_exception_ptr(SlidingWindowAsrError::bufferOverflow()),
         {entry(Level::warning, "Attempting error recovery for: Audio buffer overflow occurred"),
          entry(Level::info, "Buffer overflow handled automatically")}},
        {cause, {entry(Level::warning, "Attempting error recovery for: disk"), entry(Level::info, reset)}},
    };
    auto manager = makeManager();
    SlidingWindowAsrManager without(SlidingWindowAsrConfig::defaultConfig(), &clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front().message);
        log.clear();
        manager->attemptErrorRecovery(c.error);
        // Compares complete entries, so level, category, order and the absence of further lines
        // are all checked.
        EXPECT_EQ(log.all(), c.lines);
        // Without a batch recogniser there is no decoder to reset.
        log.clear();
        without.attemptErrorRecovery(c.error);
        auto expected = c.lines;
        // Only the success line disappears. The announcement for a model processing error is
        // logged before the recogniser is looked for, so it is expected here too.
        if (expected.back().message == reset) expected.pop_back();
        EXPECT_EQ(log.all(), expected);
    }
}

TEST_F(SlidingWindowAsrManagerTest, CleanupCancelsAndReleasesTheRecogniser) {
    fake->script = {Window{{1}, {1}}};
    auto manager = makeManager();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    feed(*manager, 0, 208000);
    // Waits for the first window, so that there is a text to survive the cleanup and no decode is
    // under way when it begins.
    ASSERT_TRUE(updates.next());
    manager->cleanup();
    EXPECT_FALSE(updates.next());
    EXPECT_EQ(fake->cleanups, 1);
    EXPECT_EQ(manager->volatileTranscript(), "w1");  // the text stays readable
    const auto all = lines();
    // cleanup() cancels first and releases the recogniser afterwards, and the recognition task
    // adds no line of its own behind these two.
    EXPECT_EQ(Strings(all.end() - 2, all.end()),
              (Strings{"SlidingWindowAsrManager cancelled", "SlidingWindowAsrManager resources cleaned up"}));
    // With the recogniser released, a new start fails as it does on a manager that never had one.
    EXPECT_THROW(manager->startStreaming(), ASRError);
}

}  // namespace
}  // namespace aurelon
