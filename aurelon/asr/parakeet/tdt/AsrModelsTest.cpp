/*
 * Checks the model sets from three sides: the constants and file names of each version, the
 * inspection of folders on disk, and complete downloads from a hub fixture. The first tests need
 * no hub; they ask for constants directly or write a model set into a temporary directory and then
 * damage it to see which check answers. The hub tests publish a set, load it into the fixture's
 * model folder and read the result through the returned set, the captured log lines and the hub's
 * request list. Several tests run in stages, each relying on the files the stage before has left.
 */
#include "aurelon/asr/parakeet/tdt/AsrModels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "testing/hub/HubTestSupport.h"
#include "testing/locale/CommaDecimalLocale.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::parakeet;
using platform::coreml::MLComputeUnits;

// Takes the name from the version's repository entry, so the paths built here follow the
// production table and no folder name is written out in the tests.
std::string folderName(AsrModelVersion version) {
    return AsrModelVersionInfo::repo(version).folderName();
}

TEST(AsrModelVersionTest, AnswersTheConstantsAndFilesOfEachVersion) {
    // The fused version has no encoder file of its own, hence no name at any fixed spelling; its
    // loading test below expects a null encoder for the same version.
    EXPECT_EQ(
        AsrModelVersionInfo::encoderFileName(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8),
        std::nullopt);
    EXPECT_EQ(AsrModelVersionInfo::decoderLayers(AsrModelVersion::tdtCtc110m), 1);
    // The blank ID follows the last token, so a blank of 1024 means token ids 0 to 1023.
    EXPECT_EQ(AsrModelVersionInfo::blankId(AsrModelVersion::tdtCtc110m), 1024);
    EXPECT_EQ(AsrModelVersionInfo::encoderHiddenSize(AsrModelVersion::tdtCtc110m), 512);
    EXPECT_EQ(AsrModelVersionInfo::blankId(AsrModelVersion::tdtJa), 3072);
    EXPECT_EQ(AsrModelVersionInfo::decoderFileName(AsrModelVersion::tdtJa), "Decoderv2.mlmodelc");
    EXPECT_EQ(AsrModelVersionInfo::jointFileName(AsrModelVersion::tdtJa), "Jointerv2.mlmodelc");
    EXPECT_EQ(AsrModelVersionInfo::vocabularyFileName(AsrModelVersion::tdtJa), "vocab.json");
    EXPECT_TRUE(AsrModelVersionInfo::requiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2)
                    .count("Encoder_v2.mlmodelc"));
    // int8V2 has its own encoder file for v3, but summit keeps the plain Encoder.mlmodelc and,
    // further down, reports no variant. Asking for a precision that a version lacks is therefore
    // not an error.
    EXPECT_TRUE(AsrModelVersionInfo::requiredModels(AsrModelVersion::summit, ParakeetEncoderPrecision::int8V2)
                    .count("Encoder.mlmodelc"));
    EXPECT_EQ(AsrModelVersionInfo::variant(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2), "int8-v2");
    EXPECT_EQ(AsrModelVersionInfo::variant(AsrModelVersion::summit, ParakeetEncoderPrecision::int8V2),
              std::nullopt);
    // Null models are enough here, because the assertions look at nothing but the flag and the
    // generation.
    AsrModels fused(nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {}, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(fused.usesSplitFrontend());
    AsrModels other = fused;
    // A copy keeps its generation while a separately constructed set gets another, so the number
    // tells whether two sets come from the same construction.
    EXPECT_EQ(other.generation, fused.generation);
    EXPECT_NE(
        AsrModels(nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {}, AsrModelVersion::v3).generation,
        fused.generation);
}

TEST(AsrModelVersionTest, InfersTheVersionFromTheFolderAndTestsItsFiles) {
    testing::TemporaryDirectory tmp;
    const fs::path root = tmp / "models";
    // No files have been written under root yet, so the answer has to come from the path alone.
    EXPECT_EQ(AsrModels::inferredVersion(root / folderName(AsrModelVersion::tdtJa)), AsrModelVersion::tdtJa);
    // The folder name joins the names of two versions and the path goes one level deeper. tessel25
    // must win although the name of tessel2 stands first.
    EXPECT_EQ(AsrModels::inferredVersion(
                  root /
                  (folderName(AsrModelVersion::tessel2) + "-" + folderName(AsrModelVersion::tessel25)) / "x"),
              AsrModelVersion::tessel25);
    EXPECT_EQ(AsrModels::inferredVersion(root / "elsewhere"), std::nullopt);

    tp::ModelSetScript script;
    script.tokens = {{17, 3, 1}};
    const fs::path v3 = root / folderName(AsrModelVersion::v3);
    tp::writeModelSet(v3, tp::ModelVersion::v3, script, {.ladderMilliseconds = {}});
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(AsrModels::modelsExist(v3));
    // The set on disk was written without Encoder_v2.mlmodelc, which int8V2 requires for v3, so
    // the same folder passes for int8 and fails here.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2));
    // Removes one file inside the decoder bundle and leaves its directory in place, so a check
    // that looked just for the directory would still answer true.
    fs::remove(v3 / "Decoder.mlmodelc" / "coremldata.bin");
    EXPECT_FALSE(AsrModels::modelsExist(v3));
    // An unrecognised folder name tests the v3 file set of its sibling folder.
    EXPECT_FALSE(AsrModels::modelsExist(root / "elsewhere"));

    // A local folder whose vocabulary lacks an id below the blank fails before any model loads.
    const fs::path local = tmp / "local";
    tp::writeModelSet(local, tp::ModelVersion::v3, script, {.ladderMilliseconds = {}});
    // Two array entries give ids 0 and 1, so id 2 is the first one missing below the blank.
    std::ofstream(local / "parakeet_vocab.json", std::ios::trunc) << R"(["a", "b"])";
    // With the encoder gone as well, a load that reached the models first would fail in another
    // way. The exact message expected below thus proves the order of the checks.
    fs::remove_all(local / "Encoder.mlmodelc");
    try {
        AsrModels::loadLocal(local, AsrModelVersion::v3);
        // Reached when nothing was thrown; without it the test would pass on a load that wrongly
        // succeeds.
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_STREQ(
            error.what(),
            "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
    }
    // tdtJa reads vocab.json even when a parakeet_vocab.json lies beside it.
    const fs::path ja = tmp / "ja";
    tp::writeModelSet(ja, tp::ModelVersion::tdtJa, script, {.ladderMilliseconds = {}});
    // The rename leaves a readable vocabulary under the other name, so a fallback to that name
    // would show up as a missing exception or a different one.
    fs::rename(ja / "vocab.json", ja / "parakeet_vocab.json");
    try {
        AsrModels::loadLocal(ja, AsrModelVersion::tdtJa);
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        // The detail is the bare file name, without the folder it was looked for in.
        EXPECT_EQ(error.detail(), "vocab.json");
    }
}

TEST(AsrModelVersionTest, ConfigurationsFollowTheEnvironment) {
    {
        // The inner block ends this override before the next one begins. With CI set the
        // configuration keeps to the CPU; with null in its place both configurations add the
        // Neural Engine.
        testing::ScopedEnvironment ci("CI", "");
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    testing::ScopedEnvironment noCi("CI", nullptr);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

// Publishes a version's model set on the fixture's hub and names the local folder it should land
// in. Tests call publish first, since the download has nothing to fetch otherwise.
class AsrModelsHubTest : public testing::HubTest {
protected:
    void publish(AsrModelVersion version, const tp::ModelSetOptions& options = {}) {
        const Repo repo = AsrModelVersionInfo::repo(version);
        tp::ModelSetScript script;
        script.tokens = {{17, 3, 1}};
        testing::TemporaryDirectory scratch{"parakeet-set"};
        // The cast goes by number, so the two version enums must list their versions with equal
        // values; a version added to just one of them could make this write the wrong set.
        tp::writeModelSet(scratch / repo.folderName(), static_cast<tp::ModelVersion>(version), script,
                          options);
        tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
    }
    fs::path folder(AsrModelVersion version) const { return models / folderName(version); }
};

TEST_F(AsrModelsHubTest, LoadsTheEncoderLadderAndFetchesAMissingVocabulary) {
    publish(AsrModelVersion::v3);
    auto set = AsrModels::downloadAndLoad(folder(AsrModelVersion::v3));
    ASSERT_EQ(set.encoderLadder.size(), 3u);
    EXPECT_EQ(set.encoderLadder[0].seconds, 5.0);
    EXPECT_EQ(set.encoderLadder[0].melFrames, 501);
    EXPECT_EQ(set.encoderLadder[2].model, set.encoder);  // the full window is the default function itself
    EXPECT_TRUE(logs.contains("Encoder ladder: 5.0 s, 10.0 s, 15.0 s"));

    // Every model present, the vocabulary gone: it is fetched directly.
    fs::remove(folder(AsrModelVersion::v3) / "parakeet_vocab.json");
    // The models are complete at this point, so this call has to notice the missing vocabulary by
    // itself and not stop at the model check.
    AsrModels::download(folder(AsrModelVersion::v3), false, AsrModelVersion::v3,
                        ParakeetEncoderPrecision::int8);
    EXPECT_TRUE(fs::exists(folder(AsrModelVersion::v3) / "parakeet_vocab.json"));
    EXPECT_TRUE(logs.contains("Downloaded vocabulary parakeet_vocab.json ("));

    // A complete cache of a version on "main" needs no hub at all.
    logs.clear();
    // Counted after the vocabulary fetch above, so equality at the end means that the last
    // download sent no request.
    const auto before = hub.requests().size();
    EXPECT_EQ(AsrModels::download(folder(AsrModelVersion::v3), false, AsrModelVersion::v3,
                                  ParakeetEncoderPrecision::int8),
              folder(AsrModelVersion::v3));
    EXPECT_TRUE(logs.contains("ASR models already present at: "));
    EXPECT_EQ(hub.requests().size(), before);
}

// Under a locale that writes "0,5" the set downloads, its programs load and run, and the log lines
// that carry numbers keep the decimal point.
TEST_F(AsrModelsHubTest, LoadsAndLogsTheSameUnderACommaDecimalLocale) {
    // Published before the locale changes, so the files are written under the usual one and just
    // the download, load and logging run under the comma locale.
    publish(AsrModelVersion::v3);
    ::testing::CommaDecimalLocale locale;
    // Stops the test when the locale is not active, as the checks below would then pass without
    // proving anything.
    ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
    auto set = AsrModels::downloadAndLoad(folder(AsrModelVersion::v3));
    ASSERT_EQ(set.encoderLadder.size(), 3u);
    EXPECT_EQ(set.encoderLadder[1].seconds, 10.0);
    EXPECT_TRUE(logs.contains("Encoder ladder: 5.0 s, 10.0 s, 15.0 s"));
    // Requires a point and one decimal: "12.3 ms" matches and "12,3 ms" does not.
    const std::regex loadedIn("Loaded encoder function \\S+ in [0-9]+\\.[0-9] ms$");
    const std::regex compiledIn("Compiled model \\S+ in [0-9]+\\.[0-9]{2} ms :: ");
    // The loop checks just the lines it finds, so an empty log would pass. The counters rule that
    // out.
    std::size_t loaded = 0, compiled = 0;
    for (const auto& line : logs.lines()) {
        if (line.find("Loaded encoder function") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(line, loadedIn)) << line;
            ++loaded;
        }
        if (line.find("Compiled model") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(line, compiledIn)) << line;
            ++compiled;
        }
    }
    EXPECT_EQ(loaded, 2u);  // the two shorter windows; the longest is the default function
    EXPECT_GT(compiled, 0u);
}

TEST_F(AsrModelsHubTest, LoadsTheFusedVersionWithoutEncoderOrLadderAndAnOptionalCtcHead) {
    // The set is published with an empty ladder and without a CTC head, which makes the head's
    // absence below the expected case and not a failure.
    publish(AsrModelVersion::tdtCtc110m, {.ladderMilliseconds = {}});
    auto set = AsrModels::downloadAndLoad(folder(AsrModelVersion::tdtCtc110m), std::nullopt,
                                          AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(set.encoder);
    EXPECT_TRUE(set.encoderLadder.empty());
    // The head's own repository is not published: the set loads without it.
    EXPECT_FALSE(set.ctcHead);
    EXPECT_TRUE(logs.contains("CTC head model not available: "));

    testing::TemporaryDirectory scratch{"ctc-head"};
    tp::ModelSetScript script;
    // Writes a second set that includes the head, purely as a source for the copy below. It never
    // goes on the hub, so the head can be found just in the local folder.
    tp::writeModelSet(scratch / "set", tp::ModelVersion::tdtCtc110m, script,
                      {.ladderMilliseconds = {}, .ctcHead = true});
    fs::copy(scratch / "set" / "CtcHead.mlmodelc", folder(AsrModelVersion::tdtCtc110m) / "CtcHead.mlmodelc",
             fs::copy_options::recursive);
    set = AsrModels::load(folder(AsrModelVersion::tdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m,
                          ParakeetEncoderPrecision::int8);
    EXPECT_TRUE(set.ctcHead);
    EXPECT_TRUE(logs.contains("[Beta] Loaded CTC head model from local directory"));
}

}  // namespace
}  // namespace aurelon
