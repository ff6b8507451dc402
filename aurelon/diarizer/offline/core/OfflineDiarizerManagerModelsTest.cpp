/*
 * Runs the manager's model preparation against a test hub and a temporary data home, then checks
 * the disk, the log and the manager itself. publish() puts an offline model set on the hub,
 * environment() points the manager's downloads at it, and embedSpans or prepareModels does the
 * loading. Without publish() the hub has nothing to serve, which is how a double failure is
 * provoked. The last test needs no hub: it installs ready models through initialize() and varies
 * the macOS version alone.
 */
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizerManager.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/foundation/Directories.h"
#include "testing/diarizer/OfflineHub.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using Directories = platform::foundation::Directories;

class OfflineDiarizerManagerModelsTest : public ::testing::HubTest {
protected:
    OfflineDiarizerManagerModelsTest() {
        Directories::setOverride(Directories::Kind::dataHome, dataHome.path());
    }
    // The override is static and would outlive the test. This body runs before the members are
    // destroyed, so the override is dropped while the folder it names still exists.
    ~OfflineDiarizerManagerModelsTest() override {
        Directories::setOverride(Directories::Kind::dataHome, std::nullopt);
    }

    void publish() {
        td::writeOfflineModelSet(staging / "repository");
        td::serveOfflineSetOnHub(hub, staging / "repository");
    }
    // The clock and pool stay null and the macOS version stays empty, so runs use the system clock
    // and the shared pool and count as being on another system.
    OfflineDiarizerManager::Environment environment() {
        OfflineDiarizerManager::Environment e;
        e.downloadConfig = config;
        return e;
    }
    fs::path repositoryFolder(const fs::path& root) const { return root / Repo(Repo::diarizer).folderName(); }

    ::testing::TemporaryDirectory staging{"offline-manager-staging"};
    ::testing::TemporaryDirectory dataHome{"offline-manager-data"};
};

TEST_F(OfflineDiarizerManagerModelsTest, TheFirstSpanEmbeddingLoadsWarmsUpAndLaterCallsSkipTheLoad) {
    publish();
    // The span embedded below, 2 to 9 s, lies wholly inside the one turn from 1 to 11 s, so its
    // embedding should point in a single speaker's direction.
    const auto audio = td::renderAudio({12.0, {{1, 1.0, 11.0}}});
    const ArrayAudioSampleSource source(audio);
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig(), environment());
    EXPECT_FALSE(manager.models());
    const auto embeddings = manager.embedSpans(source, {{2.0, 9.0}});
    ASSERT_TRUE(manager.models());
    ASSERT_EQ(embeddings.size(), 1u);
    EXPECT_GT(td::cosine(embeddings[0], td::speakerDirection(1)), 0.99);

    // Called without a directory, the load goes to the default root under the data home. The path
    // is normalised because the log check below compares it as text.
    const fs::path root = (dataHome.path() / "Aurelon" / "Models").lexically_normal();
    EXPECT_TRUE(fs::exists(repositoryFolder(root) / "Embedding.mlmodelc"));
    EXPECT_TRUE(logs.contains("INFO OfflineDiarizer: Offline diarizer models loaded from " + root.string()));
    EXPECT_TRUE(logs.contains("INFO OfflineDiarizer: Offline diarizer models initialized"));
    EXPECT_TRUE(logs.contains("DEBUG OfflineDiarizer: Segmentation model prewarmed in "));
    EXPECT_TRUE(logs.contains("DEBUG OfflineDiarizer: Embedding stack prewarmed in "));
    EXPECT_FALSE(logs.contains("prewarm skipped"));

    // Clearing the record first means that an empty list afterwards speaks for the second call
    // alone.
    hub.clearRequests();
    manager.prepareModels();
    EXPECT_TRUE(
        logs.contains("DEBUG OfflineDiarizer: Offline diarizer models already prepared; skipping load"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(OfflineDiarizerManagerModelsTest, AFailedLoadPurgesTheFolderAndLoadsOnceMore) {
    publish();
    // A cache whose bundles are sound but whose PLDA parameters are damaged: the hub has nothing to
    // repair, the load fails, and only removing the whole folder brings the file back.
    OfflineDiarizerModels::load(models.path(), std::nullopt, {}, config);
    const fs::path folder = repositoryFolder(models.path());
    // The file stays present and well-formed JSON but holds no tensors. The stream is a temporary,
    // so the text is flushed and closed before the load reads it.
    std::ofstream(folder / "plda-parameters.json", std::ios::trunc) << "{\"tensors\": {}}";
    // A new manager is needed: one that already holds models would return early and not read the
    // damaged file.
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig(), environment());

    // Offline, the folder could not be fetched again: it is kept and the error thrown.
    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(manager.prepareModels(models.path()));
    // The mode is static, so it has to be switched back here. EXPECT_ANY_THROW does not leave the
    // test, so this line is reached even when the expectation fails.
    ModelHub::setOfflineMode(false);
    EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc"));
    EXPECT_FALSE(logs.contains("Attempting fallback download and compilation"));
    EXPECT_FALSE(manager.models());

    manager.prepareModels(models.path());
    ASSERT_TRUE(manager.models());
    EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
    EXPECT_TRUE(logs.contains("ERROR OfflineDiarizer: Initial offline diarizer model load failed: "));
    EXPECT_TRUE(logs.contains("INFO OfflineDiarizer: Attempting fallback download and compilation"));
    bool reported = false;
    // The duration varies, so it is matched as digits with two decimals. The path goes into the
    // pattern literally, each special character preceded by a backslash: "a.b" becomes "a\.b".
    const std::regex completed(
        "INFO OfflineDiarizer: Fallback download \\+ compile completed in [0-9]+\\.[0-9]{2}s at " +
        std::regex_replace(models.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "$");
    for (const auto& line : logs.lines()) reported = reported || std::regex_match(line, completed);
    EXPECT_TRUE(reported);

    // A forced reload purges the folder first.
    const fs::path marker = folder / "stale-marker";
    // No download brings this file back, so its absence after the reload proves that the folder
    // was removed rather than filled over. Models are present by now, so without force the call
    // would do nothing.
    std::ofstream(marker) << "old";
    manager.prepareModels(models.path(), std::nullopt, true);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(folder / "PldaRho.mlmodelc"));
}

TEST_F(OfflineDiarizerManagerModelsTest, TwoFailedLoadsThrowTheSecondErrorAndLeaveNoModels) {
    // Nothing is published.
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig(), environment());
    EXPECT_ANY_THROW(manager.prepareModels(models.path()));
    EXPECT_FALSE(manager.models());
    EXPECT_FALSE(manager.spanEmbedder());
    // Counted before the run below, which tries the load again and would log both messages a
    // second time.
    EXPECT_EQ(logs.count("ERROR OfflineDiarizer: Initial offline diarizer model load failed: "), 1u);
    EXPECT_EQ(logs.count("ERROR OfflineDiarizer: Fallback offline diarizer model load failed: "), 1u);
    // A run on the unprepared manager tries the same load and fails the same way, before any work.
    const std::vector<float> audio(16000, 0.5f);
    EXPECT_ANY_THROW(manager.process(std::span<const float>(audio)));
    EXPECT_FALSE(manager.models());
}

TEST(OfflineDiarizerManagerSystemTest, WarnsOnlyOnTheSystemWithTheKnownCrash) {
    const auto models = td::standardOfflineModels();
    // Version 14 stands between its neighbours 13 and 15, and the empty value covers systems that
    // are not macOS.
    for (const std::optional<int> version :
         {std::optional<int>(14), std::optional<int>(13), std::optional<int>(15), std::optional<int>()}) {
        // An absent version is traced as -1. The log capture below is created anew in each round,
        // so its counts start from zero.
        SCOPED_TRACE(version.value_or(-1));
        ::testing::LogCapture logs;
        OfflineDiarizerManager::Environment environment;
        environment.macOSMajorVersion = version;
        OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig(), environment);
        manager.initialize(models);
        // The compared text ends at "See ", so what the message refers to after that is not
        // pinned.
        EXPECT_EQ(
            logs.count("WARN OfflineDiarizer: macOS 14 has a known Apple BNNS bug that can crash offline "
                       "diarization (EXC_BAD_ACCESS in libBNNS) when predictions run on the BNNS CPU path. "
                       "Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an ANE; serialization "
                       "does not help. GPU-enabled routing (.all) is reported to stop reproduction but is "
                       "unverified. Fixed in macOS 15. See "),
            version == 14 ? 1u : 0u);
        EXPECT_TRUE(logs.contains("INFO OfflineDiarizer: Offline diarizer models initialized"));
    }
}

}  // namespace
}  // namespace aurelon
