/*
 * Tests the offline diarization model set at two levels. The plain tests call the static helpers
 * directly with hand-made JSON, temporary folders and model maps, and check the exact error texts.
 * The fixture tests publish a generated model set on the test hub and run the full load against
 * it, covering a first download, a cached reload, recovery from a damaged bundle and a psi tensor
 * of the wrong length. They judge the outcome by the files in the cache, the recorded requests and
 * the log lines.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizerModels.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/diarizer/OfflineHub.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;

// Opened in binary mode so that the text compares byte for byte with what is on disk.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies the floats in host byte order and leaves `extra` filler bytes of 0x7f behind them, to
// imitate a tensor whose length is not a multiple of four.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& values, std::size_t extra = 0) {
    std::vector<std::uint8_t> bytes(values.size() * 4 + extra, 0x7f);
    std::memcpy(bytes.data(), values.data(), values.size() * 4);
    return bytes;
}

// Checks both the kind and the full text of the error. An exception of another type is not caught
// here and fails the calling test, which is how a leaked parser error would show.
void expectFailure(const std::string& json, const std::string& text) {
    SCOPED_TRACE(text);
    try {
        OfflineDiarizerModels::decodePLDAPsi(json);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_EQ(std::string(e.what()), "Processing failed: " + text);
    }
}

TEST(OfflineDiarizerModelsTest, DecodesPsiFromItsParameterFile) {
    const auto psi = td::defaultPsi();
    // The decoder returns doubles, so the floats are widened the same way and can be compared
    // exactly.
    const std::vector<double> widened(psi.begin(), psi.end());
    EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(td::pldaParametersJson(psi)), widened);  // 512 bytes
    // Two extra bytes make 514, and 514 / 4 is still 128, so the tail must not change the result.
    EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(td::pldaParametersJsonOfBytes(bytesOf(psi, 2))),
              widened);  // 514
    EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(td::pldaParametersJson(psi, true)),
              widened);  // line breaks

    // Three bytes fill one whole Base64 group, so the decoding succeeds and it is the size check
    // that refuses them.
    expectFailure(td::pldaParametersJsonOfBytes({1, 2, 3}), "PLDA psi tensor is empty");
    // "AAAA" is valid Base64 for three bytes and would give the "is empty" message if it were
    // read. The expected text therefore proves that the wrong key stopped the decoding earlier.
    expectFailure(R"({"tensors": {"psi": {"data": "AAAA"}}})", "Failed to decode PLDA psi parameters");
    expectFailure(R"({"tensors": {"psi": {"data_base64": 12}}})", "Failed to decode PLDA psi parameters");
    expectFailure(R"({"tensors": []})", "Failed to decode PLDA psi parameters");
    expectFailure(R"([1, 2])", "Failed to decode PLDA psi parameters");
    // Five symbols are not whole groups of four.
    expectFailure(R"({"tensors": {"psi": {"data_base64": "AAAAA"}}})",
                  "Failed to decode PLDA psi parameters");
    // Padding in third place must be followed by padding in fourth; here a letter follows.
    expectFailure(R"({"tensors": {"psi": {"data_base64": "AA=A"}}})", "Failed to decode PLDA psi parameters");
    // VBx needs one variance per PLDA dimension: 127 or 129 values are refused here, not later.
    expectFailure(td::pldaParametersJson(std::vector<float>(127, 1.0f)),
                  "PLDA psi tensor holds 127 values, expected 128");
    expectFailure(td::pldaParametersJson(std::vector<float>(129, 1.0f)),
                  "PLDA psi tensor holds 129 values, expected 128");
    // Malformed and absurdly nested text is the family's error, not the parser's.
    expectFailure("{not json", "Failed to decode PLDA psi parameters");
    // Only the trailing comma is wrong. A lenient parser would get as far as the three-byte tensor
    // and report it as empty instead.
    expectFailure(R"({"tensors": {"psi": {"data_base64": "AAAA",}}})",
                  "Failed to decode PLDA psi parameters");
    // The brackets are balanced, so depth is the only thing wrong with this text until the
    // parser's limit or the object check on "tensors" refuses it.
    expectFailure("{\"tensors\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
                  "Failed to decode PLDA psi parameters");
    // A variance that is not a finite number is refused wherever it sits.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        // First and last index, so a check that skipped either end of the tensor would be noticed.
        for (const std::size_t at : {std::size_t{0}, std::size_t{127}}) {
            auto spoiled = psi;
            spoiled[at] = bad;
            expectFailure(td::pldaParametersJson(spoiled),
                          "PLDA psi tensor holds a value that is not finite");
        }
    }
}

// Adds the files from the lowest priority to the highest. Each new file must take over from those
// already present, which proves the order of the candidates and not just that each one is found.
TEST(OfflineDiarizerModelsTest, FindsTheParameterFileInItsCandidateFolders) {
    testing::TemporaryDirectory root("offline-psi");
    std::vector<float> a(128, 1.0f), b(128, 2.0f), c(128, 3.0f);
    EXPECT_THROW(
        {
            try {
                // The inner try checks the message and rethrows, so that EXPECT_THROW still sees
                // the exception and its type.
                OfflineDiarizerModels::loadPLDAPsi(root.path());
            } catch (const OfflineDiarizationError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Processing failed: PLDA parameters file not found in " + root.path().string());
                throw;
            }
        },
        OfflineDiarizationError);
    root.write("speaker-diarization-offline/plda-parameters.json", td::pldaParametersJson(c));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()).front(), 3.0);
    root.write("speaker-diarization-coreml/plda-parameters.json", td::pldaParametersJson(b));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()).front(), 2.0);
    root.write("speaker-diarization/plda-parameters.json", td::pldaParametersJson(a));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()).front(), 1.0);
    // Uses the 3.0 set again; since the previous winner held 1.0, the change still shows which
    // file was read.
    root.write("plda-parameters.json", td::pldaParametersJson(c));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root.path()).front(), 3.0);  // the root wins
}

TEST(OfflineDiarizerModelsTest, NamesTheFirstMissingModelAndTheComputeUnits) {
    // One model stands under every key, because the lookup only asks whether a non-null pointer is
    // present.
    const auto model = td::standardOfflineSet().plda;
    using Map = std::map<std::string, OfflineDiarizerModels::Model>;
    struct Case {
        Map loaded;
        const char* missing;
    };
    // The first case lacks both Embedding and PldaRho and must name Embedding, the earlier of the
    // two. The other cases lack a single model each.
    const Case cases[] = {
        {Map{{"Segmentation.mlmodelc", model}}, "Embedding"},
        {Map{{"Embedding.mlmodelc", model}, {"PldaRho.mlmodelc", model}}, "Segmentation"},
        {Map{{"Segmentation.mlmodelc", model}, {"Embedding.mlmodelc", model}}, "PldaRho"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        try {
            OfflineDiarizerModels::primaryModels(c.loaded);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::modelNotLoaded);
            EXPECT_EQ(e.message(), c.missing);
        }
    }
    using U = platform::coreml::MLComputeUnits;
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(U::cpuOnly), ".cpuOnly");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(U::cpuAndGPU), ".cpuAndGPU");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(U::all), ".all");
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(U::cpuAndNeuralEngine), ".cpuAndNeuralEngine");
    // 9 matches none of the labelled values, so the switch falls through to its final return.
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(static_cast<U>(9)), ".unknown");
}

// Gives each test its own staging folder, from which the model set is served, apart from the cache
// that load() fills.
class OfflineDiarizerModelsHubTest : public ::testing::HubTest {
protected:
    ::testing::TemporaryDirectory staging{"offline-diarizer-staging"};
    // The repository's folder inside the cache. The parameter file lands here and not in the root,
    // so a full load also exercises the search through subfolders.
    fs::path folder() const { return models / Repo(Repo::diarizer).folderName(); }

    // Has to run before the first load, which finds an empty cache and needs something to
    // download.
    void publish(const td::OfflineModelSetOptions& options = {}) {
        td::writeOfflineModelSet(staging / "repository", options);
        td::serveOfflineSetOnHub(hub, staging / "repository");
    }
};

TEST_F(OfflineDiarizerModelsHubTest, DownloadsAndLoadsTheSetWithFbankOnTheCpu) {
    publish();
    const auto loaded = OfflineDiarizerModels::load(models.path(), std::nullopt, {}, config);
    for (const char* file : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                             "PldaRho.mlmodelc", "plda-parameters.json"})
        EXPECT_TRUE(fs::exists(folder() / file)) << file;
    const auto psi = td::defaultPsi();
    EXPECT_EQ(loaded.pldaPsi, std::vector<double>(psi.begin(), psi.end()));
    using U = platform::coreml::MLComputeUnits;
    EXPECT_EQ(loaded.segmentationModel->configuration().computeUnits, U::all);
    EXPECT_EQ(loaded.embeddingModel->configuration().computeUnits, U::all);
    EXPECT_EQ(loaded.pldaRhoModel->configuration().computeUnits, U::all);
    EXPECT_EQ(loaded.fbankModel->configuration().computeUnits, U::cpuOnly);
    EXPECT_EQ(loaded.segmentationModel->url().filename(), "Segmentation.mlmodelc");
    EXPECT_EQ(loaded.fbankModel->url().filename(), "FBank.mlmodelc");
    EXPECT_GT(loaded.compilationDuration, 0.0);
    // The ready line contains a measured duration, so only the text before and after the number
    // can be matched, in two separate checks further down.
    EXPECT_EQ(logs.count("INFO OfflineDiarizerModels: Loading offline diarization models from " +
                         models.path().string()),
              1u);
    EXPECT_EQ(logs.count("s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)"), 1u);
    EXPECT_EQ(logs.count("INFO OfflineDiarizerModels: Offline diarization models ready (compile: "), 1u);

    platform::coreml::MLModelConfiguration neural;
    neural.computeUnits = U::cpuAndNeuralEngine;
    // Forgets the requests of the first load, so that the check at the end sees only those of the
    // second.
    hub.clearRequests();
    const auto again = OfflineDiarizerModels::load(models.path(), neural, {}, config);
    EXPECT_EQ(again.embeddingModel->configuration().computeUnits, U::cpuAndNeuralEngine);
    EXPECT_EQ(again.fbankModel->configuration().computeUnits, U::cpuOnly);
    // Counted once although the log was not cleared, because the first load logged .all in this
    // place.
    EXPECT_EQ(logs.count("computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, fbank=.cpuOnly)"),
              1u);
    EXPECT_TRUE(hub.requests("/resolve/").empty());  // the cache was complete
}

TEST_F(OfflineDiarizerModelsHubTest, ADamagedBundleIsPurgedAndDownloadedAgainExceptOffline) {
    publish();
    // Fills the cache with an intact set, so that there is a bundle to damage.
    OfflineDiarizerModels::load(models.path(), std::nullopt, {}, config);
    const fs::path program = folder() / "Embedding.mlmodelc" / "model.mil";
    const std::string text = readText(program);
    // Keeps the text up to and including the first closing brace, which leaves a file that exists
    // but is no longer a complete program.
    const std::string truncated = text.substr(0, text.find('}') + 1);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next load reads it.
    std::ofstream(program, std::ios::trunc | std::ios::binary) << truncated;

    // The mode is set on ModelHub itself and not on one load, so it has to be switched off again
    // before the online half of the test.
    ModelHub::setOfflineMode(true);
    logs.clear();
    // The platform's own model error comes through load() unchanged; it is not turned into an
    // OfflineDiarizationError.
    EXPECT_THROW(OfflineDiarizerModels::load(models.path(), std::nullopt, {}, config),
                 platform::coreml::MLModelError);
    ModelHub::setOfflineMode(false);
    // The damaged file must still be there: offline, deleting it would leave nothing to replace it
    // with.
    EXPECT_EQ(readText(program), truncated);
    EXPECT_EQ(logs.count("Offline mode: load failed and re-download blocked. "), 1u);

    logs.clear();
    const auto loaded = OfflineDiarizerModels::load(models.path(), std::nullopt, {}, config);
    // Equal to the text saved before the damage, so the bundle really was fetched again.
    EXPECT_EQ(readText(program), text);
    EXPECT_EQ(logs.count("First load failed: "), 1u);
    // Recovery covers every model of the failed hub call, including the two that were intact.
    // FBank is not listed because it is loaded by a call of its own.
    EXPECT_EQ(
        logs.count(
            "Deleting Segmentation.mlmodelc, Embedding.mlmodelc, PldaRho.mlmodelc and re-downloading\u2026"),
        1u);
    EXPECT_EQ(loaded.embeddingModel->url().filename(), "Embedding.mlmodelc");
}

TEST_F(OfflineDiarizerModelsHubTest, AWrongPsiFailsTheLoad) {
    td::OfflineModelSetOptions options;
    // The bundles are left as they are and only psi is one value short, so the failure comes from
    // the last loading step and no set is returned.
    options.psi = std::vector<float>(127, 1.0f);
    publish(options);
    try {
        OfflineDiarizerModels::load(models.path(), std::nullopt, {}, config);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_STREQ(e.what(), "Processing failed: PLDA psi tensor holds 127 values, expected 128");
    }
}

}  // namespace
}  // namespace aurelon
