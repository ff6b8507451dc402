/*
 * Runs long synthetic recordings through AsrManager against a small scripted model set written to
 * a temporary directory, and checks the transcripts that come out. The suite loads the models once
 * and every manager built here shares them, so runs differ only in worker count or in where the
 * audio comes from. Since the script fixes the words, the tests compare one run with another or
 * with known words instead of judging recognition quality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/AsrManagerChunkRecognizer.h"
#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace aurelon {
namespace {

namespace tp = testing::parakeet;

// Speech-like audio: a tone whose loudness rises and falls, with short pauses every few seconds.
std::vector<float> speechLike(std::int64_t samples) {
    std::vector<float> audio(static_cast<std::size_t>(samples));
    for (std::int64_t i = 0; i < samples; ++i) {
        // Time in seconds at 16 kHz, the rate the tests also use to size their audio.
        const double t = static_cast<double>(i) / 16000.0;
        // The last 0.3 s of each 3.7 s period is exact silence: t = 3.5 is a pause, t = 3.8 gives
        // a remainder of 0.1 and is tone again.
        const bool pause = std::fmod(t, 3.7) > 3.4;
        audio[static_cast<std::size_t>(i)] =
            pause ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(t)));
    }
    return audio;
}

// Every window of the scripted set decodes the same word sequence: ▁w100 ... every four frames.
tp::ModelSetScript script() {
    tp::ModelSetScript s;
    for (std::int32_t k = 0; k < 45; ++k) {
        const std::int32_t id = 100 + k;
        // Positions run from 2 to 178 (2 + 4 * 44), which stays inside one model window of 240000
        // / 1280 = 187.5 frames.
        s.tokens.push_back({id, 2 + 4 * k, 1, 0.95f});
        s.pieces[id] = "\u2581w" + std::to_string(id);
    }
    return s;
}

class ChunkProcessorEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new testing::TemporaryDirectory("chunking-e2e");
        folder_ = directory_->path() / AsrModelVersionInfo::repo(AsrModelVersion::v3).folderName();
        tp::writeModelSet(folder_, tp::ModelVersion::v3, script());
        // Loading needs the files written just above, so the order of these steps matters.
        models_ = std::make_shared<const AsrModels>(AsrModels::loadLocal(folder_, AsrModelVersion::v3));
    }
    static void TearDownTestSuite() {
        // The models are released before the directory they were loaded from is deleted.
        models_.reset();
        delete directory_;
    }

    static AsrManager manager(std::int64_t workers) {
        ASRConfig config;
        config.parallelChunkConcurrency = workers;
        return AsrManager(config, models_);
    }

    static inline testing::TemporaryDirectory* directory_ = nullptr;
    static inline std::filesystem::path folder_;
    static inline std::shared_ptr<const AsrModels> models_;
};

TEST_F(ChunkProcessorEndToEndTest, SerialAndParallelDecodingOfMinutesOfAudioAgree) {
    // 2,880,000 samples, or twelve full model windows before any overlap is counted.
    const std::vector<float> audio = speechLike(16000 * 180);
    ASRConfig serialConfig;
    serialConfig.parallelChunkConcurrency = 1;
    AsrManager serial(serialConfig, models_);
    ASRConfig parallelConfig;
    parallelConfig.parallelChunkConcurrency = 4;
    AsrManager parallel(parallelConfig, models_);

    std::mutex mutex;
    std::vector<AsrManager::WindowProgress> windows;
    parallel.setWindowHandler([&](const AsrManager::WindowProgress& w) {
        // Windows are decoded by several workers, so the handler guards the shared vector; it is
        // read without the lock only after transcribe has returned.
        std::lock_guard lock(mutex);
        windows.push_back(w);
    });

    TdtDecoderState serialState = TdtDecoderState::make(serial.decoderLayerCount());
    TdtDecoderState parallelState = TdtDecoderState::make(parallel.decoderLayerCount());
    const ASRResult a = serial.transcribe(audio, serialState);
    const ASRResult b = parallel.transcribe(audio, parallelState);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.tokenTimings, b.tokenTimings);
    EXPECT_DOUBLE_EQ(b.duration, 180.0);
    // Stops the test here when timings are absent, because the lines below dereference the
    // optional.
    ASSERT_TRUE(b.tokenTimings);
    EXPECT_GT(b.tokenTimings->size(), 45u * 4);

    // Every window decoded the script on its own (the last one reads a warm-up prefix before its own
    // audio, whose words are dropped), and the words never go back in time.
    ASSERT_GE(windows.size(), 12u);
    for (const auto& w : windows) {
        if (w.index + 1 < w.windowCount) {
            // Fifteen characters are three words of four letters, each with its space. The index
            // is printed on failure because arrival order need not be window order.
            EXPECT_EQ(w.text.substr(0, 15), "w100 w101 w102 ") << w.index;
        }
    }
    for (std::size_t i = 1; i < b.tokenTimings->size(); ++i)
        EXPECT_LE((*b.tokenTimings)[i - 1].startTime, (*b.tokenTimings)[i].startTime);
    // The caller's decoder state is left alone on the long-audio road.
    EXPECT_FALSE(parallelState.lastToken.has_value());
}

TEST_F(ChunkProcessorEndToEndTest, DiskBackedFilesDecodeLikeSamplesInMemory) {
    const std::vector<float> audio = speechLike(16000 * 40);
    const auto file = directory_->path() / "long.wav";
    testing::writeWav16(file, audio, 16000);
    // The file holds 16-bit samples: decode the same values from memory.
    std::vector<float> quantised(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i)
        quantised[i] = static_cast<float>(static_cast<std::int16_t>(
                           std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f))) /
                       32768.0f;

    AsrManager fromDisk = manager(4);
    AsrManager inMemory = manager(4);
    TdtDecoderState diskState = TdtDecoderState::make(2);
    TdtDecoderState memoryState = TdtDecoderState::make(2);
    const ASRResult disk = fromDisk.transcribeDiskBacked(file, diskState);
    const ASRResult memory = inMemory.transcribe(quantised, memoryState);
    // Without this check two empty transcripts would pass the comparison below.
    EXPECT_FALSE(disk.text.empty());
    EXPECT_EQ(disk.text, memory.text);
    EXPECT_NEAR(disk.duration, 40.0, 1e-3);
}

TEST_F(ChunkProcessorEndToEndTest, ProgressOfALongTranscriptionReachesOne) {
    AsrManager recogniser = manager(2);
    // The stream is taken before the transcription starts, so the opening 0.0 can be observed.
    auto stream = recogniser.transcriptionProgressStream();
    TdtDecoderState state = TdtDecoderState::make(2);
    recogniser.transcribe(speechLike(16000 * 32), state);
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    // At least one value must lie between the first and the last.
    ASSERT_GE(values.size(), 3u);
    EXPECT_DOUBLE_EQ(values.front(), 0.0);
    EXPECT_DOUBLE_EQ(values.back(), 1.0);
    // Repeated values pass; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

}  // namespace
}  // namespace aurelon
