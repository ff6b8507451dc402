/*
 * Runs the manager on small Core ML bundles written to a temporary folder, whose models give back
 * the silence levels that the tests put into the audio. Since the level of each frame is known
 * beforehand, probabilities can be compared exactly and segment times worked out by hand. Where a
 * test needs models, it writes them first, then loads them, then calls detect or
 * silenceProbabilities. The cases reach from the joins between chunks to misfit model outputs and
 * files that must be resampled.
 */
#include "aurelon/vad/fsmn/FsmnVadManager.h"
#include "aurelon/vad/fsmn/FsmnVadTestPrinting.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/avfoundation/AVError.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/vad/VadModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Segments = std::vector<FsmnVadSegment>;

std::unique_ptr<FsmnVadManager> scriptedManager(const fs::path& folder,
                                                const ::testing::vad::FsmnOptions& options = {}) {
    ::testing::vad::writeFsmnModels(folder, options);
    // The bundles must be on disk by now, because load reads both from this one folder.
    return std::make_unique<FsmnVadManager>(FsmnVadModels::load(folder));
}

// Frame f has the silence probability level(f): a pattern without a period, in exact binary fractions.
float level(std::size_t frame) {
    // Neighbouring frames get different values, so a chunk joined a frame or two off shows up as a
    // mismatch. Frame 3, for example, gives 111 % 101 = 10 and so 10/128. Exact fractions allow
    // the comparison without a tolerance.
    return static_cast<float>((frame * 37) % 101) / 128.0f;
}

// GoogleTest builds a new fixture for each test, so the tests can share folder names such as
// "models" without seeing each other's bundles.
class FsmnVadManagerTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory tmp{"voxtil-fsmn"};
};

TEST_F(FsmnVadManagerTest, SpeechFramesOfTheAudioBecomeSegments) {
    auto manager = scriptedManager(tmp / "models");
    std::vector<float> silence(600, 1.0f);
    std::fill(silence.begin() + 100, silence.begin() + 300, 0.0f);
    const auto audio = ::testing::vad::framedLevels(silence);
    // Checked before the segments, so a failure tells whether scoring or the decision went wrong.
    EXPECT_EQ(manager->silenceProbabilities(audio), silence);
    EXPECT_EQ(manager->detect(audio), (Segments{{790, 3130}}));
}

TEST_F(FsmnVadManagerTest, LongAudioIsScoredInOverlappingChunksThatJoinWithoutAGap) {
    auto manager = scriptedManager(tmp / "models");
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    // 1,000,000 samples: chunks at 0, 488,000 and 976,000 (3,052 + 3,050 + 148 frames).
    const Case cases[] = {{1'000'000, 6250}, {488'320, 3052}, {488'320 + 400, 3054}, {48'100, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // One level more than the whole frames, so that the resize below cuts the audio to length
        // and does not pad it with zeros.
        std::vector<float> levels(c.samples / 160 + 1);
        for (std::size_t f = 0; f < levels.size(); ++f) levels[f] = level(f);
        auto audio = ::testing::vad::framedLevels(levels);
        audio.resize(c.samples);
        const auto probabilities = manager->silenceProbabilities(audio);
        // Samples past the last whole frame give no probability: 48,100 samples are 300 frames and
        // 100 samples over. For 488,720 samples the second chunk starts at 488,000 and holds 720
        // samples, or four whole frames; two are dropped as overlap, which makes 3,052 + 2.
        ASSERT_EQ(probabilities.size(), c.frames);
        for (std::size_t f = 0; f < c.frames; ++f) ASSERT_EQ(probabilities[f], level(f)) << "frame " << f;
    }
    // Speech across the second chunk boundary and to the end: the frame indices stay exact.
    std::vector<float> silence(6250, 1.0f);
    // These frames straddle frame 3,050, where the second chunk begins. The segment opens at frame
    // 3,014 and starts 35 frames earlier, at 2,979; it closes at frame 3,283 and ends 70 frames
    // earlier, at 3,213.
    std::fill(silence.begin() + 3000, silence.begin() + 3200, 0.0f);
    // Opens at frame 6,164, so it starts at 6,129. The audio stops before a close, so the end is
    // the full length of 6,250 frames.
    std::fill(silence.begin() + 6150, silence.end(), 0.0f);
    EXPECT_EQ(manager->detect(::testing::vad::framedLevels(silence)),
              (Segments{{29790, 32130}, {61290, 62500}}));
}

TEST_F(FsmnVadManagerTest, EmptyAudioNeedsNoModel) {
    // With null models a prediction would dereference a null pointer, so both calls have to return
    // before scoreChunk is reached.
    FsmnVadManager manager(FsmnVadModels(nullptr, nullptr));
    EXPECT_TRUE(manager.detect(std::vector<float>{}).empty());
    EXPECT_TRUE(manager.silenceProbabilities({}).empty());
}

TEST_F(FsmnVadManagerTest, ModelOutputsThatDoNotFitAreRefusedNamingModelAndShape) {
    const std::vector<float> quiet(1600, 1.0f);  // ten frames
    struct Case {
        const char* label;
        ::testing::vad::FsmnOptions options;
        std::size_t samples;
        std::string description;
    };
    // The first case needs a full chunk: at 100 samples a frame, 488,320 samples make 4,883
    // frames, above the limit of 3,072. The others fail on ten frames, the last of them only after
    // the scorer has run.
    const Case cases[] = {
        {"too many frames",
         {.samplesPerFrame = 100},
         488'320,
         "ASR processing failed: FSMN-VAD preprocessor produced `features` of shape [1, 4883, 400]; the "
         "scorer "
         "takes at most 3072 frames of 400 values"},
        {"frames of 399 values",
         {.frameWidth = 399},
         1600,
         "ASR processing failed: FSMN-VAD preprocessor produced `features` of shape [1, 10, 399]; the scorer "
         "takes at most 3072 frames of 400 values"},
        // Ten frames named, none held: read, they were memory past the array.
        {"a batch of none",
         {.emptyBatch = true},
         1600,
         "ASR processing failed: FSMN-VAD preprocessor produced `features` of shape [0, 10, 400]; the scorer "
         "takes at most 3072 frames of 400 values"},
        {"fewer scores than frames",
         {.scoreFrames = 5},
         1600,
         "ASR processing failed: FSMN-VAD scorer produced `scores` of shape [1, 5, 2] for 10 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto manager = scriptedManager(tmp / c.label, c.options);
        // Caught by hand because both the kind and the exact text are compared; an exception of
        // another type escapes and fails the test.
        try {
            manager->detect(std::vector<float>(c.samples, 1.0f));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
}

TEST_F(FsmnVadManagerTest, MissingOutputsAreNamed) {
    // Models with the right inputs whose outputs carry other names.
    ::testing::BundleWriter preprocessor(tmp / "odd" / "FsmnVadPreprocessor.mlmodelc");
    preprocessor.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?]> waveform) {
        tensor<fp32, [1, ?]> frames = mul(x = waveform, y = fp32(2))[name = string("frames")];
    } -> (frames);
})");
    // The flexible shape range lets this model take the 1,600 samples used below, so the run gets
    // as far as looking up the output.
    preprocessor.input({"waveform", "MultiArray", "Float32", {1, 160}, {{1, 1}, {1, 1'000'000}}}).write();
    ::testing::BundleWriter scorer(tmp / "odd" / "FsmnVad.mlmodelc");
    scorer.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, ?, 400]> feats) {
        tensor<fp32, [1, ?, 400]> logits = mul(x = feats, y = fp32(2))[name = string("logits")];
    } -> (logits);
})");
    scorer.write();
    ::testing::vad::writeFsmnPreprocessor(tmp / "good");

    struct Case {
        fs::path preprocessorFolder;
        fs::path scorerFolder;
        std::string description;
    };
    // The first pair stops at the preprocessor. The second has a working preprocessor, so the run
    // gets through to the scorer and fails there.
    const Case cases[] = {
        {tmp / "odd", tmp / "odd", "ASR processing failed: FSMN-VAD preprocessor produced no `features`"},
        {tmp / "good", tmp / "odd", "ASR processing failed: FSMN-VAD scorer produced no `scores`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Built from two separately loaded models, since FsmnVadModels::load takes both from a
        // single folder.
        FsmnVadManager manager(FsmnVadModels(
            platform::coreml::MLModel::load(c.preprocessorFolder / "FsmnVadPreprocessor.mlmodelc"),
            platform::coreml::MLModel::load(c.scorerFolder / "FsmnVad.mlmodelc")));
        try {
            manager.detect(std::vector<float>(1600, 1.0f));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
}

TEST_F(FsmnVadManagerTest, FilesAreConvertedToSixteenKilohertzMono) {
    auto manager = scriptedManager(tmp / "models");
    // Six seconds at 44.1 kHz in two channels: silence level 1.0 but for 0.0 from 1 s to 3 s.
    std::vector<float> mono(6 * 44100, 1.0f);
    std::fill(mono.begin() + 44100, mono.begin() + 3 * 44100, 0.0f);
    const auto file = tmp / "speech.wav";
    ::testing::writeAudioFile(file, ::testing::interleave({mono, mono}), 44100, 2,
                              platform::avfoundation::AVAudioFile::FileType::wav,
                              platform::avfoundation::AVAudioFile::SampleFormat::float32);
    // Converting the file separately gives a second route to the same samples, so the next check
    // isolates the file overload of detect.
    const auto converted = AudioConverter(16000.0).resampleAudioFile(file);
    const auto segments = manager->detect(file);
    EXPECT_EQ(segments, manager->detect(converted));
    ASSERT_EQ(segments.size(), 1u);
    // Speech from frame 100 to 299, give or take the resampler's edges: (790, 3130).
    EXPECT_NEAR(static_cast<double>(segments[0].startMs), 790.0, 20.0);
    // Resampling blurs the level changes at 1 s and 3 s, which can move a threshold crossing; 20
    // ms allows for two frames.
    EXPECT_NEAR(static_cast<double>(segments[0].endMs), 3130.0, 20.0);

    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before detect opens it.
    std::ofstream(tmp / "notes.wav") << "these are not samples";
    // The converter's error arrives with its own type, not wrapped in an ASRError.
    EXPECT_THROW(manager->detect(tmp / "notes.wav"), platform::avfoundation::AVError);
}

}  // namespace
}  // namespace aurelon
