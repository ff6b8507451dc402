/*
 * Checks how the manager runs a diarizer beside the transcription and joins the two results.
 * FakeDiarizer stands in for the real one and, by its mode, returns set probabilities, throws,
 * waits for its stop token or waits for the CTC head to run. The recogniser's model set is written
 * once for the suite and speaks three words at fixed steps, so each test varies just the audio
 * length and the fake. The fake's public fields are filled before a call and read after it, when
 * the manager has joined the diarizer's thread.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteDiarizer.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron_lite/NemotronLiteModelSet.h"

namespace aurelon {
namespace {

namespace tl = testing::nemotron_lite;
using platform::coreml::MLComputeUnits;

// A quiet sine of the given length. The words come from the script of the model set, so what
// matters here is the sample count, which sets the number of frames.
std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

// A diarizer for tests: scripted probabilities, a failure, or a wait for its stop token. It can also
// wait until the transcription beside it has run its CTC head, proving the two run at once.
class FakeDiarizer : public NemotronTranscribeLiteDiarizer {
public:
    enum class Mode { script, fail, blockUntilStopped, waitForTranscription };

    explicit FakeDiarizer(Mode mode) : mode_(mode) {}

    // Runs on the child task's thread. It records its arguments first, so they can be checked
    // whatever the mode does next.
    NemotronTranscribeLiteDiarization diarize(std::span<const float> samples, MLComputeUnits units,
                                              std::stop_token stop) override {
        sampleCount = samples.size();
        computeUnits = units;
        ++calls;
        switch (mode_) {
            case Mode::fail:
                throw std::runtime_error("diarizer failed");
            case Mode::blockUntilStopped: {
                std::unique_lock lock(mutex_);
                entered = true;
                std::condition_variable_any wake;
                // The predicate is false throughout, so the wait ends through the stop token
                // alone. If the stop came before the wait began, it returns at once. The mutex is
                // released while waiting and held again when the flags below are set.
                wake.wait(lock, stop, [] { return false; });
                cancelled = stop.stop_requested();
                finished = true;
                // The manager drops this error: the transcription's own failure is what its caller
                // sees.
                throw std::runtime_error("stopped");
            }
            case Mode::waitForTranscription: {
                // Bounded, so an implementation that runs the two one after the other fails instead
                // of hanging.
                for (long spin = 0; spin < 50'000'000 && manager->predictionCounts().ctcHead == 0; ++spin)
                    std::this_thread::yield();
                // The counts are read from atomics without the manager's mutex, which the
                // transcription holds all this time. A locking getter here would block until the
                // diarizer itself returned.
                sawTranscription = manager->predictionCounts().ctcHead > 0;
                break;
            }
            case Mode::script:
                break;
        }
        return {probabilities, frameCount};
    }

    Mode mode_;
    std::mutex mutex_;
    std::vector<float> probabilities;
    int frameCount = 0;
    NemotronTranscribeLiteManager* manager = nullptr;
    std::atomic<int> calls{0};
    std::size_t sampleCount = 0;
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool entered = false, cancelled = false, finished = false, sawTranscription = false;
};

class NemotronTranscribeLiteDiarizerTest : public ::testing::Test {
protected:
    // The script has 1200 steps, two for each of the 600 encoder frames in a full CTC window. The
    // recordings in these tests fit in the first window, so a script index is also the step in the
    // recording.
    static void SetUpTestSuite() {
        dir = new ::testing::TemporaryDirectory("voxtil-lite-diarizer");
        // Steps 4, 30 and 60 say w300, w301, w302 (frames 2, 15 and 30).
        std::vector<std::int32_t> script(1200, tl::kBlank);
        script[4] = 300;
        script[30] = 301;
        script[60] = 302;
        tl::writeModelSet(*dir / "set", {.ctc = tl::CtcMode::script, .script = script});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    std::unique_ptr<NemotronTranscribeLiteManager> manager(std::shared_ptr<FakeDiarizer> diarizer) {
        return std::make_unique<NemotronTranscribeLiteManager>(
            NemotronTranscribeLiteModels::load(*dir / "set", MLComputeUnits::cpuOnly), std::move(diarizer));
    }
    static inline ::testing::TemporaryDirectory* dir = nullptr;
};

TEST_F(NemotronTranscribeLiteDiarizerTest, WordsTakeTheScriptedSlotsAndTurnsFollow) {
    auto fake = std::make_shared<FakeDiarizer>(FakeDiarizer::Mode::script);
    // 6 s: E = 75. Slot 2 speaks encoder frames 0 ... 24 (just enough), slot 5 frames 25 on.
    const int frames = 600;
    // Frame-major layout: the value of slot s in frame f is at f * 8 + s. The change at frame 200
    // is encoder frame 200 / 8 = 25, so words at frames 2 and 15 belong to slot 2 and the one at
    // frame 30 to slot 5.
    fake->probabilities.assign(static_cast<std::size_t>(frames) * 8, 0.0f);
    for (int f = 0; f < frames; ++f)
        fake->probabilities[static_cast<std::size_t>(f * 8 + (f < 200 ? 2 : 5))] = 0.9f;
    fake->frameCount = frames;
    auto lite = manager(fake);
    const auto samples = audio(96000);
    const auto result = lite->transcribeWithSpeakers(samples, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(fake->calls, 1);
    EXPECT_EQ(fake->sampleCount, 96000u);
    EXPECT_EQ(fake->computeUnits, MLComputeUnits::cpuAndGPU);
    const std::vector<NemotronTranscribeLiteWord> expected{
        {"w300", 0.16, 2}, {"w301", 1.2, 2}, {"w302", 2.4, 5}};
    EXPECT_EQ(result.words, expected);
    ASSERT_TRUE(result.timings.diarizerSeconds);
    EXPECT_GE(*result.timings.diarizerSeconds, 0.0);
    // Both times start before the encoder runs, and the total is taken last, after the diarizer
    // has been joined.
    EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds);
    const auto turns = result.turns();
    // The first two words share slot 2 and form one turn; the third opens another at its own start
    // time.
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1].speaker, 5);
    EXPECT_DOUBLE_EQ(turns[1].start, 2.4);
    EXPECT_EQ(lite->transcribe(samples).words[0].speaker, std::nullopt);
}

TEST_F(NemotronTranscribeLiteDiarizerTest, TheDiarizerRunsDuringTheTranscription) {
    auto fake = std::make_shared<FakeDiarizer>(FakeDiarizer::Mode::waitForTranscription);
    auto lite = manager(fake);
    // Must be set before the call, since the fake polls this pointer from the child thread.
    fake->manager = lite.get();
    // 48000 samples make 300 mel frames, 38 encoder frames and 76 CTC steps, enough to reach the
    // last scripted word at step 60.
    const auto result = lite->transcribeWithSpeakers(audio(48000), MLComputeUnits::all);
    EXPECT_TRUE(fake->sawTranscription);
    EXPECT_EQ(result.words.size(), 3u);
    EXPECT_EQ(result.words[0].speaker, 0);  // no frames: slot 0
}

TEST_F(NemotronTranscribeLiteDiarizerTest, AFailedTranscriptionCancelsAndAwaitsTheDiarizer) {
    auto fake = std::make_shared<FakeDiarizer>(FakeDiarizer::Mode::blockUntilStopped);
    auto lite = manager(fake);
    try {
        // 100 samples are below the two hops (320 samples) the encoder stage asks for, so the
        // transcription fails while the diarizer is waiting.
        lite->transcribeWithSpeakers(audio(100), MLComputeUnits::all);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
    }
    // The diarizer saw its stop token and had returned before the call did.
    std::lock_guard lock(fake->mutex_);
    EXPECT_TRUE(fake->entered);
    EXPECT_TRUE(fake->cancelled);
    EXPECT_TRUE(fake->finished);
}

TEST_F(NemotronTranscribeLiteDiarizerTest, ADiarizerFailureSurfacesAndDropsTheTranscription) {
    auto fake = std::make_shared<FakeDiarizer>(FakeDiarizer::Mode::fail);
    auto lite = manager(fake);
    EXPECT_THROW(
        {
            try {
                lite->transcribeWithSpeakers(audio(16000), MLComputeUnits::all);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "diarizer failed");
                // Rethrown so that the outer EXPECT_THROW also sees the exception after its text
                // has been checked.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(lite->transcribe(audio(48000)).words.size(), 3u);  // the manager stays usable
}

}  // namespace
}  // namespace aurelon
