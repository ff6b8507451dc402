// Loading the end-of-utterance model sets: from a folder, the fused switch, the configuration, what a
// load keeps, and downloads with recovery from a local hub.

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/asr/parakeet/streaming/eou/EouManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModelError.h"

namespace aurelon::eoutest {
namespace {

using platform::coreml::MLComputeUnits;
using StreamingEouAsrManagerLoadingTest = EouManagerTest;

// The label follows the window length and not the enumerator's number, which is why ms320 is
// expected to show 630.
TEST_F(StreamingEouAsrManagerLoadingTest, NamesItselfByTheWindowLength) {
    const std::pair<StreamingChunkSize, const char*> cases[] = {{StreamingChunkSize::ms160, "160"},
                                                                {StreamingChunkSize::ms320, "630"},
                                                                {StreamingChunkSize::ms1280, "1280"}};
    for (const auto& [size, ms] : cases) {
        // The check below compares the entire log, so lines from the previous size must be gone.
        // It also proves that construction logs exactly one line.
        logs.clear();
        StreamingEouAsrManager manager(StreamingEouAsrManager::defaultModelConfiguration(), size, 960);
        EXPECT_EQ(manager.displayName(), std::string("Parakeet EOU 120M (") + ms + "ms)");
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{std::string("INFO StreamingEOU: Initialized with chunk size: ") +
                                            ms + "ms, EOU debounce: 960ms"}));
        EXPECT_EQ(manager.eouDebounceMs(), 960);
        EXPECT_EQ(manager.chunkSize(), size);
    }
    const auto defaults = StreamingEouAsrManager().configuration();
    EXPECT_EQ(defaults.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
}

TEST_F(StreamingEouAsrManagerLoadingTest, UsesTheFusedModelOnlyForTheExactSwitchValue) {
    te::ModelSetOptions withFused;
    withFused.fused = true;
    const fs::path fusedSet = set(withFused);
    const fs::path plainSet = set();
    // The two counts are per load. Each row loads twice, so the checks below expect double the
    // number, which shows that the switch is not remembered from the first load.
    struct Case {
        const char* value;  // nullptr: unset
        bool fusedFile;
        bool usesFused;
        std::size_t fusedInfo, warnings;
    };
    const Case cases[] = {
        {"1", true, true, 1, 0},   {"1", false, false, 0, 1}, {"true", true, false, 0, 0},
        {"01", true, false, 0, 0}, {"1 ", true, false, 0, 0}, {nullptr, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "unset") +
                     (c.fusedFile ? " with file" : " without file"));
        testing::ScopedEnvironment variable("AUREL_EOU_FUSED", c.value);
        StreamingEouAsrManager manager;
        logs.clear();
        manager.loadModels(c.fusedFile ? fusedSet : plainSet);
        manager.loadModels(c.fusedFile ? fusedSet : plainSet);  // the switch is read on every load
        EXPECT_EQ(
            logs.count("INFO StreamingEOU: AUREL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch "
                       "per RNNT step)"),
            2 * c.fusedInfo);
        EXPECT_EQ(
            logs.count("WARN StreamingEOU: AUREL_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc "
                       "not found in " +
                       plainSet.string() + "; using reference decoder+joint path"),
            2 * c.warnings);
        // Counting the bare variable name catches a message in any other wording, so rows with
        // zero counts prove that the load stays silent about the switch.
        EXPECT_EQ(logs.count("AUREL_EOU_FUSED"), 2 * (c.fusedInfo + c.warnings));
        // One window of silence is two blank steps: two predictions fused, four on the reference path.
        feed(manager, std::vector<float>(2560, 0.0f));
        EXPECT_EQ(manager.statistics().decoderCalls, c.usesFused ? 2 : 4);
    }
}

// Both runs load the same set, fused file included, and differ only in the switch. Equal text and
// times therefore compare the two decoding paths and not two model sets.
TEST_F(StreamingEouAsrManagerLoadingTest, FusedAndReferenceSetsTranscribeAlike) {
    te::ModelSetOptions withFused;
    withFused.fused = true;
    const auto audio =
        te::spell(te::ChunkSize::ms160, frames(20, {{1, hello}, {4, pair}, {9, world}, {12, bang}}));
    std::string texts[2];
    std::vector<std::int64_t> times[2];
    for (int fused = 0; fused < 2; ++fused) {
        testing::ScopedEnvironment variable("AUREL_EOU_FUSED", fused ? "1" : "0");
        StreamingEouAsrManager manager;
        manager.loadModels(set(withFused));
        feed(manager, audio);
        times[fused] = manager.getTokenTimestampsMs();  // finish empties the lists
        texts[fused] = manager.finish();
    }
    EXPECT_EQ(texts[0], "hello two tokens world!");
    EXPECT_EQ(texts[1], texts[0]);
    // Times are frame * 40 ms. Four spelled entries give five tokens because `pair` emits two at
    // frame 4, hence 160 twice. Frame 9 falls in window 4 at its frame 1: 4 * 2 * 40 + 40 = 360.
    EXPECT_EQ(times[0], (std::vector<std::int64_t>{40, 160, 160, 360, 480}));
    EXPECT_EQ(times[1], times[0]);
}

TEST_F(StreamingEouAsrManagerLoadingTest, ALoadEmptiesPendingAudioAndKeepsTheTranscript) {
    auto manager = loaded(te::ChunkSize::ms160);
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{1, hello}})));
    const auto times = manager->getTokenTimestampsMs();
    EXPECT_EQ(times, (std::vector<std::int64_t>{40}));
    // The first window took 2560 samples but consumed only its shift of 1280, so 1280 were left
    // and 2000 more make 3280. Appending alone runs no window.
    append(*manager, std::vector<float>(2000, 0.0f));  // 3280 pending
    manager->loadModels(set());
    // With 2000 samples pending, less than the 2560 a window needs, the count stays at 1. The old
    // audio would have made it 5280.
    feed(*manager, std::vector<float>(2000, 0.0f));  // had the old audio stayed, a window would run
    EXPECT_EQ(manager->statistics().windows, 1);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->getTokenTimestampsMs(), times);
    // The counters carry on: windows 1 and 2 are silent, window 3 holds the token at its frame 0.
    feed(*manager, std::vector<float>(560, 0.0f));
    EXPECT_EQ(manager->statistics().windows, 2);
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, world}})));
    EXPECT_EQ(manager->statistics().windows, 4);
    // The new token lands in the window with index 3: 3 * 2 valid frames * 40 ms = 240. Counters
    // restarted by the load would have given a smaller time.
    EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{40, 240}));
}

// Two loads fail at different steps, the vocabulary after all three models have loaded and the
// joint model before the vocabulary is read. Neither may touch the shared state, since the swap
// comes after every step that can throw.
TEST_F(StreamingEouAsrManagerLoadingTest, AFailedLoadChangesNothing) {
    auto manager = loaded(te::ChunkSize::ms160);
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})));
    append(*manager, std::vector<float>(1280, 0.0f));  // 2560 pending

    te::ModelSetScript broken = standardScript();
    broken.vocabularyText = R"(["not", "an", "object"])";
    const fs::path brokenSet = set({}, broken, "broken-vocabulary");
    try {
        manager->loadModels(brokenSet);
        FAIL() << "loaded a list as a vocabulary";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    }
    fs::path missing = scratch / "missing-joint";
    fs::create_directories(missing);
    fs::copy(set(), missing, fs::copy_options::recursive);
    // A compiled model is a directory, so it takes remove_all. The encoder and decoder still load,
    // which makes the failure come midway through the set.
    fs::remove_all(missing / "joint_decision.mlmodelc");
    EXPECT_THROW(manager->loadModels(missing), platform::coreml::MLModelError);

    // The first set, its stream state and the pending audio are all still there.
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, world}})));
    // The pending 2560 samples plus 2560 new ones make 5120, enough for three windows at a shift
    // of 1280, and one ran before. If a failed load had dropped the pending audio, the total would
    // be 2.
    EXPECT_EQ(manager->statistics().windows, 4);
    // The second token starts at sample 2560 + 1280 = 3840 of the stream, which is frame 6 at 640
    // samples each, so 240 ms.
    EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 240}));
    EXPECT_EQ(manager->finish(), "hello world");
}

TEST_F(StreamingEouAsrManagerLoadingTest, ResetKeepsTheModelsAndCleanupDropsThem) {
    auto manager = loaded(te::ChunkSize::ms160);
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(6, {{0, hello}, {3, calls}})));
    EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{kMarker + "hello", kMarker + "w1"}));
    // Two windows over 3840 samples leave 1280 pending, and reset must drop those too. Kept, they
    // would push the next token back by two frames, from 120 to 200 ms.
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty());
    // A new stream from the start: times from 0, fresh caches (the call count starts again).
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(6, {{3, calls}})));
    EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{kMarker + "w1"}));
    EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{120}));

    manager->setPartialCallback([](const std::string&) {});
    manager->cleanup();
    EXPECT_TRUE(logs.contains("INFO StreamingEOU: StreamingEouAsrManager resources cleaned up"));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    // Audio is accepted without models, but a full window is needed to see the error: with fewer
    // than 2560 samples the drain returns before it checks for them.
    append(*manager, std::vector<float>(2560, 0.0f));
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
    manager->loadModels(set());
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})));
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
}

TEST_F(StreamingEouAsrManagerLoadingTest, TheDefaultModelsRootIsUnderApplicationSupport) {
    // Pointing XDG_DATA_HOME at a temporary directory keeps the expected path independent of the
    // account that runs the test.
    testing::TemporaryDirectory data("xdg");
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().c_str());
    EXPECT_EQ(StreamingEouAsrManager::defaultCacheDirectory(),
              data.path() / "Aurelon" / "Models" / "parakeet-eou-streaming");
}

class StreamingEouAsrManagerHubTest : public testing::HubTest {
protected:
    // Unsets the switch for each test, so a value in the surrounding environment cannot bring in
    // the fused path or its warning.
    testing::ScopedEnvironment fusedSwitch{"AUREL_EOU_FUSED", nullptr};
    testing::TemporaryDirectory staging{"eou-staging"};
};

TEST_F(StreamingEouAsrManagerHubTest, DownloadsIntoTheRepositoryFolderAndKeepsAGivenConfiguration) {
    te::ModelSetOptions options;
    // The manager picks its repository from its own chunk size, so the served set has to be built
    // for the same size.
    options.chunkSize = te::ChunkSize::ms320;
    te::serveModelSet(hub, staging.path(), standardScript(), options);

    platform::coreml::MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = MLComputeUnits::cpuOnly;
    StreamingEouAsrManager manager(cpuOnly, StreamingChunkSize::ms320);
    std::vector<DownloadProgress> progress;
    // No configuration is passed, so the load must use the one given to the constructor.
    manager.loadModels(models.path(), std::nullopt,
                       [&](const DownloadProgress& p) { progress.push_back(p); });
    EXPECT_EQ(manager.configuration().computeUnits, MLComputeUnits::cpuOnly);  // the constructor's
    const fs::path folder = models / "parakeet-eou" / "320ms";
    // Checks the literal path against folderName(), the same call the load uses to find the
    // folder.
    EXPECT_EQ(folder, models / Repo(Repo::parakeetEou320).folderName());
    for (const char* file : {"streaming_encoder.mlmodelc/coremldata.bin", "decoder.mlmodelc/model.mil",
                             "joint_decision.mlmodelc/weights/weight.bin", "vocab.json"})
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_FALSE(progress.empty());
    manager.appendAudio(*te::pcmBuffer(te::spell(te::ChunkSize::ms320, frames(16, {{5, hello}}))));
    // No drain was requested after the append, so finish() runs the full windows itself and pads
    // whatever remains.
    EXPECT_EQ(manager.finish(), "hello");

    platform::coreml::MLModelConfiguration all;
    all.computeUnits = MLComputeUnits::all;
    manager.loadModels(models.path(), all);
    EXPECT_EQ(manager.configuration().computeUnits, MLComputeUnits::all);
    manager.loadModels(models.path(), std::nullopt);
    EXPECT_EQ(manager.configuration().computeUnits, MLComputeUnits::all);  // kept for later loads
}

TEST_F(StreamingEouAsrManagerHubTest, RecoversFromACorruptCachedBundle) {
    te::serveModelSet(hub, staging.path(), standardScript());
    StreamingEouAsrManager first;
    first.loadModels(models.path(), std::nullopt);
    // An encoder program with an operation no runtime knows: the cache still looks complete.
    const fs::path program = models / "parakeet-eou" / "160ms" / "streaming_encoder.mlmodelc" / "model.mil";
    std::string text;
    {
        // The inner scope closes the reader before the same file is truncated and rewritten.
        std::ifstream in(program, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = text.find("gather(");
    ASSERT_NE(at, std::string::npos);
    // The 7 is the length of "gather(". Only the first occurrence changes, which is enough to make
    // the program fail to load.
    text.replace(at, 7, "gatherx(");
    // The temporary stream is flushed and closed at the end of this statement, so the next load
    // reads the whole altered file.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << text;

    StreamingEouAsrManager second;
    second.loadModels(models.path(), std::nullopt);  // deletes the cache, downloads again, loads
    second.appendAudio(*te::pcmBuffer(te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}}))));
    EXPECT_EQ(second.finish(), "hello");
    // One request comes from the first load and at least one from the recovery. Without this
    // check, a load that somehow accepted the altered file would pass as recovered.
    EXPECT_GE(hub.requests("streaming_encoder.mlmodelc/model.mil").size(), 2u);
}

}  // namespace
}  // namespace aurelon::eoutest
