/*
 * Checks the manager without a hub, on small model bundles written to a temporary folder or on a
 * model handed in directly. The usual test model subtracts the reference from the microphone
 * signal, so expected outputs can be computed exactly, and a lost, shifted or mixed-up sample
 * breaks the equality. The tests cover length and alignment, refused input, models that do not
 * fit, a missing bundle and the independence of streams.
 */
#include <gtest/gtest.h>

#include "aurelon/enhancement/hushline/HushlineManager.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hushline/HushlineModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using testing::hushline::HushlineModelOptions;
using testing::hushline::ramp;

class HushlineManagerTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory folder{"voxtil-hushline-manager"};

    // The configuration's bundle, written into `folder` under its published name.
    fs::path writeModel(const HushlineConfig& config, HushlineModelOptions options = {}) {
        // Overrides whatever the caller's options say, so that bundle and configuration agree on
        // the call size.
        options.samplesPerCall = samplesPerCall(config.chunk);
        const auto path = folder / ModelNames::HushlineVQE::modelFile(config.variant, config.chunk);
        testing::hushline::writeHushlineBundle(path, options);
        return path;
    }
    // The manager can be neither copied nor moved. Returning the temporary directly works because
    // it is constructed in the caller's object; a named local would not compile.
    HushlineManager manager(const HushlineConfig& config = {}) {
        // The bundle must exist first, since the constructor loads it at once.
        writeModel(config);
        return HushlineManager(config, folder.path());
    }
};

TEST_F(HushlineManagerTest, EveryRecordingComesBackWithItsOwnLengthAndAlignment) {
    const HushlineConfig realtime(HushlineVariant::v12, HushlineChunk::realtime16ms,
                                  platform::coreml::MLComputeUnits::cpuOnly);
    for (const auto& config : {HushlineConfig{}, realtime}) {
        const auto m = manager(config);
        EXPECT_TRUE(m.isAvailable());
        // The counts cover no input, less than one call, whole calls and whole calls with a rest.
        // 3 * 4096 + 123 = 12411 samples are three calls and a rest of 123 with the 256 ms chunk,
        // and 48 calls and the same rest with the 16 ms chunk.
        for (std::size_t count : {0u, 100u, 4096u, 3u * 4096u + 123u}) {
            SCOPED_TRACE(std::string(rawValue(config.chunk)) + " " + std::to_string(count));
            const auto mic = ramp(count, 11);
            EXPECT_EQ(m.process(mic), mic);
            auto reference = ramp(count, 400);
            std::vector<float> expected(count);
            // Exact equality needs both signals aligned with each other and with the output; a
            // remaining lag of one hop would compare different ramp values.
            for (std::size_t i = 0; i < count; ++i) expected[i] = mic[i] - reference[i];
            EXPECT_EQ(m.process(mic, reference), expected);
        }
    }
}

TEST_F(HushlineManagerTest, UnequalCountsAreRefusedBeforeAnyCall) {
    testing::hushline::PredictionGate calls(true);
    writeModel({});
    // The bundle name has to be the one of the default configuration, which is what writeModel({})
    // wrote.
    auto model = platform::coreml::MLModel::load(
        folder / ModelNames::HushlineVQE::modelFile(HushlineVariant::v13, HushlineChunk::batch256ms));
    // The gate's predictor stands in for the manager's model calls, so each call would be counted
    // as an arrival.
    const HushlineManager m({}, model, calls.predictor());
    try {
        m.process(std::vector<float>(16000), std::vector<float>(15872));
        FAIL() << "no error";
    } catch (const HushlineError& error) {
        EXPECT_EQ(error.kind(), HushlineError::Kind::lengthMismatch);
        EXPECT_STREQ(error.what(), "HushlineVQE mic (16000) and reference (15872) sample counts differ");
    }
    // No arrival means that the counts were compared before the first block went to the model.
    EXPECT_EQ(calls.arrivals(), 0u);
}

TEST_F(HushlineManagerTest, AReferenceFileIsAlignedToTheMicrophoneByItsStart) {
    const auto m = manager();
    const auto mic = ramp(9000, 1);
    testing::writeWav16(folder / "mic.wav", mic, 16000);
    testing::writeWav16(folder / "short.wav", ramp(5000, 600), 16000);
    testing::writeWav16(folder / "long.wav", ramp(12000, 200), 16000);

    // The expected values start from the files as read back, not from the ramps, because writing
    // 16-bit samples may round them.
    AudioConverter reader;
    const auto micRead = reader.resampleAudioFile(folder / "mic.wav");
    ASSERT_EQ(micRead.size(), 9000u);
    struct Case {
        const char* name;
        std::optional<fs::path> reference;
    };
    const Case cases[] = {
        {"shorter", folder / "short.wav"}, {"longer", folder / "long.wav"}, {"none", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> reference =
            c.reference ? reader.resampleAudioFile(*c.reference) : std::vector<float>{};
        // Repeats the alignment rule by hand: with the short file, samples 5000 to 8999 must equal
        // the microphone; without a file, all of them must.
        reference.resize(micRead.size(), 0.0f);
        std::vector<float> expected(micRead.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = micRead[i] - reference[i];
        EXPECT_EQ(m.process(folder / "mic.wav", c.reference), expected);
    }
    EXPECT_ANY_THROW(m.process(folder / "missing.wav", std::nullopt));
}

// The model loads without complaint, and isAvailable() only says that there is one. Its inputs are
// looked at when a stream is made, which process() does as well.
TEST_F(HushlineManagerTest, AModelThatBreaksTheContractFailsAtItsFirstUseNotAtConstruction) {
    HushlineModelOptions options;
    options.noMic = true;
    const auto path = writeModel({}, options);
    const HushlineManager m({}, platform::coreml::MLModel::load(path));
    EXPECT_TRUE(m.isAvailable());
    // The first pass goes through process(), the second through makeStream(). Both must give the
    // same error, so the first failure may not change what the manager does next.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                m.process(std::vector<float>(10));
            else
                m.makeStream();
            // A non-fatal failure, so the second pass runs even if the first is wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const HushlineError& error) {
            EXPECT_STREQ(error.what(), "Failed to load HushlineVQE model: model lacks 'mic'/'ref' inputs");
        }
    }

    // The typed null pointer selects the constructor that takes a model.
    const HushlineManager empty({}, std::shared_ptr<platform::coreml::MLModel>());
    EXPECT_FALSE(empty.isAvailable());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                empty.process(std::vector<float>(10));
            else
                empty.makeStream();
            ADD_FAILURE() << "accepted";
        } catch (const HushlineError& error) {
            EXPECT_EQ(error.kind(), HushlineError::Kind::notInitialized);
        }
    }
}

TEST_F(HushlineManagerTest, ALocalFolderWithoutTheBundleFailsNamingItsPath) {
    // The bundle name of the default configuration, spelled out so that a change in the naming is
    // noticed too.
    const auto expected = folder / "hushline-v1.3-4.8M-256ms.mlmodelc";
    try {
        HushlineManager m({}, folder.path());
        FAIL() << "loaded";
    } catch (const HushlineError& error) {
        EXPECT_EQ(error.kind(), HushlineError::Kind::modelLoadingFailed);
        // rfind with position 0 matches at the very start only, so this is a prefix test. The
        // runtime's own reason follows the path and is left open.
        EXPECT_EQ(std::string(error.what())
                      .rfind("Failed to load HushlineVQE model: " + expected.string() + ": ", 0),
                  0u)
            << error.what();
    }
}

TEST_F(HushlineManagerTest, StreamsOfOneManagerKeepTheirOwnClips) {
    const HushlineConfig realtime(HushlineVariant::v13, HushlineChunk::realtime16ms,
                                  platform::coreml::MLComputeUnits::cpuOnly);
    const auto m = manager(realtime);
    // Both streams are fed before either is flushed. If they shared state or queues, samples of
    // one ramp would turn up in the other's output.
    auto first = m.makeStream();
    auto second = m.makeStream();
    EXPECT_EQ(first->samplesPerCall(), 256);
    const auto a = ramp(600, 1);
    const auto b = ramp(600, 300);
    std::vector<float> outA = first->enhance(a, std::vector<float>(600, 0.0f));
    std::vector<float> outB = second->enhance(b, std::vector<float>(600, 0.0f));
    // 600 samples are two calls of 256 and a rest of 88, so part of each clip comes out only with
    // the flush.
    for (auto v : first->flush()) outA.push_back(v);
    for (auto v : second->flush()) outB.push_back(v);
    EXPECT_EQ(outA, a);
    EXPECT_EQ(outB, b);
}

// The benchmark's model of realistic cost keeps the contract: two states, the lag, the length, and an
// output within its small correction of the input.
TEST_F(HushlineManagerTest, TheModelOfRealisticCostKeepsTheContract) {
    // The bundle takes 4096 samples per call, which has to agree with the 256 ms chunk of the
    // default configuration used below.
    testing::hushline::writeRealisticHushlineBundle(folder / "realistic.mlmodelc", 4096, 64);
    const HushlineManager m({}, platform::coreml::MLModel::load(folder / "realistic.mlmodelc"));
    EXPECT_EQ(m.makeStream()->stateCount(), 2);
    const auto mic = ramp(5000, 1);
    const auto out = m.process(mic);
    // Fatal, because the loop below indexes `mic` by the size of `out`.
    ASSERT_EQ(out.size(), mic.size());
    // This model alters the signal slightly, so closeness is checked instead of equality. 5000
    // samples are one full call and a rest of 904.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], mic[i], 0.01) << i;
}

}  // namespace
}  // namespace aurelon
