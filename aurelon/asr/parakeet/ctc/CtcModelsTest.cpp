/*
 * Runs the CTC pair's load, download and vocabulary code against a recording hub and a scratch
 * folder. The fixture writes a small model pair to disk and can publish it to the hub under the
 * variant's repository path; each test then starts from an empty, complete or damaged cache.
 * Results are checked three ways: by the returned object, by the log lines and by the requests the
 * hub has seen. An empty request list is what shows that the cache alone was enough, so the
 * request log is cleared before such a check if the test has already downloaded.
 */
#include "aurelon/asr/parakeet/ctc/CtcModels.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/AsrModelsError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/foundation/Directories.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace pair = testing::ctc;

class CtcModelsTest : public testing::HubTest {
protected:
    const CtcModelVariant variant = CtcModelVariant::ctc110m;
    // The last path part must be the repository's folder name: load() downloads into the
    // repository folder next to the given directory but reads vocab.json from the directory
    // itself, so with another name the two would part.
    fs::path folder() const { return models / variant.repo().folderName(); }

    // Puts the pair on the hub only. The files are built under scratch and not in folder(), so a
    // test that calls nothing else begins with an empty cache.
    void publish() {
        pair::writeModelPair(scratch / "pair");
        const std::string repo = variant.repo().remotePath();
        hub.addTree(repo, scratch / "pair" / "MelSpectrogram.mlmodelc", "MelSpectrogram.mlmodelc");
        hub.addTree(repo, scratch / "pair" / "AudioEncoder.mlmodelc", "AudioEncoder.mlmodelc");
        hub.addFile(repo, "vocab.json", pair::vocabJson());
        hub.addFile(repo, "tokenizer.json", pair::tokenizerJson());
    }
    // The pair in the cache, with an encoder that does not parse.
    void cacheWithBrokenEncoder() {
        pair::writeModelPair(folder());
        // Only the program text is replaced and the bundle keeps its files, so the failure has to
        // come from loading the encoder and not from a missing file.
        std::ofstream(folder() / "AudioEncoder.mlmodelc" / "model.mil", std::ios::trunc)
            << "program(1.3)\n{ broken }\n";
    }
    // Gets the outcome as text by catching what loadDirect() throws; the loaded pair itself is
    // dropped. The whole pair is written anew on each call, so the calls do not affect one
    // another, and the last text stays on disk for a later load.
    std::string vocabularyError(const std::string& text) {
        pair::writeModelPair(scratch / "direct");
        // Binary mode writes the bytes as given, which the byte-order-mark case needs.
        std::ofstream(scratch / "direct" / "vocab.json", std::ios::binary | std::ios::trunc) << text;
        try {
            CtcModels::loadDirect(scratch / "direct");
        } catch (const std::exception& error) {
            return error.what();
        }
        return "<no error>";
    }

    testing::TemporaryDirectory scratch{"voxtil-ctc-pair"};
};

TEST_F(CtcModelsTest, DownloadsAndLoadsThePairWithProgressInTwoHalves) {
    publish();
    std::vector<DownloadProgress> reports;
    std::mutex mutex;
    const auto loaded = CtcModels::downloadAndLoad(folder(), variant, [&](const DownloadProgress& report) {
        // Keeps the vector whole should reports come from more than one thread.
        std::lock_guard lock(mutex);
        reports.push_back(report);
    });
    EXPECT_EQ(loaded.vocabulary.size(), pair::pieces().size());
    EXPECT_EQ(loaded.vocabulary.at(pair::idOf("lo")), "lo");
    EXPECT_EQ(loaded.directory, folder());
    EXPECT_EQ(loaded.variant, variant);
    EXPECT_EQ(loaded.configuration.computeUnits, platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    // Each loaded model is asked for its own configuration, because loaded.configuration describes
    // the encoder alone and would not show a mel model loaded with the wrong compute units.
    EXPECT_EQ(loaded.melSpectrogram->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.encoder->configuration().computeUnits,
              platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::modelsExist(folder()));
    EXPECT_TRUE(logs.contains("INFO CtcModels: Loading CTC models (Parakeet CTC 110M (hybrid)) from: " +
                              folder().string()));
    EXPECT_TRUE(logs.contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
    EXPECT_TRUE(
        logs.contains("Loaded CTC vocabulary with 24 tokens from " + (folder() / "vocab.json").string()));

    ASSERT_FALSE(reports.empty());
    // The mel model is step 0 of 2 and reports within 0 to 0.5; the encoder is step 1 and reports
    // within 0.5 to 1. A report at exactly 0.5 fits both, hence the inclusive comparisons below.
    int closing = 0;
    bool melSeen = false, encoderSeen = false;
    for (const auto& report : reports) {
        // Both parts are needed: a report about compiling a named model has the same kind, and
        // only the empty name marks the closing one.
        const bool isClosing =
            report.phase.kind == DownloadPhase::Kind::compiling && report.phase.modelName.empty();
        closing += isClosing;
        if (report.phase.modelName == "MelSpectrogram.mlmodelc") {
            melSeen = true;
            EXPECT_LE(report.fractionCompleted, 0.5);
        }
        if (report.phase.modelName == "AudioEncoder.mlmodelc") {
            encoderSeen = true;
            EXPECT_GE(report.fractionCompleted, 0.5);
        }
    }
    EXPECT_TRUE(melSeen && encoderSeen);
    // One closing report in all, although there are two load steps: the first step's is held back,
    // or a listener would take the work as finished halfway.
    EXPECT_EQ(closing, 1);
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));

    // A second download finds the pair complete and asks the hub nothing.
    hub.clearRequests();
    EXPECT_EQ(CtcModels::download(folder(), variant), folder());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("CTC models already present at: " + folder().string()));
    // With force the folder goes first and everything comes again.
    EXPECT_EQ(CtcModels::download(folder(), variant, true), folder());
    // The call just before this one left the same folder alone, so a new request for the encoder
    // shows that the forced call really emptied it.
    EXPECT_FALSE(hub.requests("AudioEncoder.mlmodelc").empty());
    EXPECT_TRUE(logs.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));
}

// Recovery works per step: the mel model loads from the cache, the encoder fails, and its bundle
// alone is deleted and fetched again.
TEST_F(CtcModelsTest, AFailedEncoderStepPurgesOnlyTheEncoder) {
    publish();
    cacheWithBrokenEncoder();
    const auto loaded = CtcModels::load(folder(), variant);
    EXPECT_TRUE(loaded.encoder);
    EXPECT_TRUE(logs.contains("WARN CtcModels: First load failed: "));
    EXPECT_TRUE(logs.contains("INFO CtcModels: Deleting AudioEncoder.mlmodelc and re-downloading\u2026"));
    EXPECT_FALSE(hub.requests("/resolve/main/AudioEncoder.mlmodelc/model.mil").empty());
    // No request for the mel bundle means that it was neither deleted nor downloaded again.
    // Checking only that the load succeeded would not show this.
    EXPECT_TRUE(hub.requests("/resolve/main/MelSpectrogram.mlmodelc").empty());
}

TEST_F(CtcModelsTest, OfflineModeKeepsTheCacheAndRethrows) {
    cacheWithBrokenEncoder();
    ModelHub::setOfflineMode(true);
    // The macro swallows the exception and does not end the test, so the next line is reached
    // either way. That matters because the mode is set through a static call and would otherwise
    // stay on for later tests.
    EXPECT_ANY_THROW(CtcModels::load(folder(), variant));
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("WARN CtcModels: Offline mode: load failed and re-download blocked. "), 1u);
    // With no way to download again, deleting the bundle would lose the only copy, so the damaged
    // file has to be there still.
    EXPECT_TRUE(fs::exists(folder() / "AudioEncoder.mlmodelc" / "model.mil"));
    EXPECT_FALSE(logs.contains("Deleting"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CtcModelsTest, ProgressScalingWithholdsEarlyClosingReports) {
    // An empty handler gives an empty handler back, so code further down can test it as it would
    // the original.
    EXPECT_FALSE(CtcModels::scaledProgressHandler({}, 0, 2));
    std::vector<DownloadProgress> seen;
    const DownloadProgressHandler collect = [&](const DownloadProgress& p) { seen.push_back(p); };
    const auto first = CtcModels::scaledProgressHandler(collect, 0, 2);
    const auto second = CtcModels::scaledProgressHandler(collect, 1, 2);
    // Worked through: 0.5 in step 0 of 2 becomes (0 + 0.5) / 2 = 0.25, and 0.0 in step 1 becomes
    // (1 + 0) / 2 = 0.5. The first closing report would have come out as 0.5 and is dropped, so
    // four calls leave three entries.
    first({0.5, DownloadPhase::downloading(1, 2)});
    first({1.0, DownloadPhase::compiling("")});
    second({0.0, DownloadPhase::listing()});
    second({1.0, DownloadPhase::compiling("")});
    EXPECT_EQ(seen, (std::vector<DownloadProgress>{{0.25, DownloadPhase::downloading(1, 2)},
                                                   {0.5, DownloadPhase::listing()},
                                                   {1.0, DownloadPhase::compiling("")}}));
}

TEST_F(CtcModelsTest, VariantsAndFolders) {
    EXPECT_EQ(CtcModelVariant::allCases().size(), 2u);
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant(CtcModelVariant::ctc06b));
    EXPECT_FALSE(CtcModelVariant::fromRawValue("CTC110M"));
    EXPECT_EQ(std::string(CtcModelVariant(CtcModelVariant::ctc06b).displayName()),
              "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).repo(), Repo::parakeetCtc06b);
    // Points the data directory at scratch, so the expected default folder is known and the user's
    // real one plays no part.
    platform::foundation::ScopedDirectoryOverride support(platform::foundation::Directories::Kind::dataHome,
                                                          scratch / "data");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(variant),
              scratch / "data" / "Aurelon" / "Models" / Repo(Repo::parakeetCtc110m).folderName());
    EXPECT_EQ(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU, true);
    EXPECT_EQ(CtcModels::melSpectrogramConfiguration().computeUnits,
              platform::coreml::MLComputeUnits::cpuOnly);
}

TEST_F(CtcModelsTest, DirectLoadAndVocabularyFiles) {
    pair::writeModelPair(scratch / "direct");
    // The same files load under either variant: the argument is recorded in the result and not
    // checked against the models.
    const auto loaded = CtcModels::loadDirect(scratch / "direct", CtcModelVariant::ctc06b);
    EXPECT_EQ(loaded.directory, scratch / "direct");
    EXPECT_EQ(loaded.variant, CtcModelVariant::ctc06b);
    EXPECT_TRUE(
        logs.contains("CTC encoder loaded with computeUnits: cpuAndNeuralEngine (MelSpectrogram: cpuOnly)"));
    EXPECT_TRUE(logs.contains("Successfully loaded CTC models directly (24 vocab tokens)"));

    // Keys with a sign parse; keys that are not integers are skipped; a byte-order mark is read past.
    EXPECT_EQ(vocabularyError(
                  "\xEF\xBB\xBF{\"+5\": \"a\", \"-1\": \"b\", \"x\": \"c\", \"\": \"d\", \"1.5\": \"e\"}"),
              "<no error>");
    // Loads the file the call above left behind. Of its five entries "+5" and "-1" remain, as 5
    // and -1; "1.5" is dropped whole and not read as 1.
    const auto signedKeys = CtcModels::loadDirect(scratch / "direct");
    EXPECT_EQ(signedKeys.vocabulary, (CtcModels::Vocabulary{{5, "a"}, {-1, "b"}}));

    const std::string file = (scratch / "direct" / "vocab.json").string();
    EXPECT_EQ(vocabularyError("[\"a\", \"b\"]"), "Failed to load ASR models: CTC vocabulary " + file +
                                                     " is not a JSON object of token ids and pieces");
    // A bad value is an error while a bad key is merely skipped, and the message names the key so
    // the entry can be found.
    EXPECT_EQ(vocabularyError("{\"0\": \"a\", \"1\": 7}"),
              "Failed to load ASR models: CTC vocabulary " + file +
                  " has a piece that is not a string under key \"1\"");
    // The one key is skipped, which leaves no entries, and an empty vocabulary is refused.
    EXPECT_EQ(vocabularyError("{\"x\": \"a\"}"),
              "Failed to load ASR models: CTC vocabulary " + file + " holds no token ids");
    // For cut-off JSON only the failure is required; the wording is left open.
    EXPECT_NE(vocabularyError("{\"0\": "), "<no error>");

    fs::remove(scratch / "direct" / "vocab.json");
    try {
        CtcModels::loadDirect(scratch / "direct");
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR model 'vocab.json' not found at: " + file);
    }
    // vocab.json is still missing here, yet the error names the encoder: the bundles are checked
    // before the vocabulary. Removing the two in the other order would not show that.
    fs::remove_all(scratch / "direct" / "AudioEncoder.mlmodelc");
    try {
        CtcModels::loadDirect(scratch / "direct");
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()), "ASR model 'AudioEncoder' not found at: " +
                                                 (scratch / "direct" / "AudioEncoder.mlmodelc").string());
    }
}

}  // namespace
}  // namespace aurelon
