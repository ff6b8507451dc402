/*
 * Exercises the model store against a test hub and a temporary models folder, checking what is
 * loaded, what is requested and which error comes out. Tests that need files publish a repository
 * first, and many then load it once through a throwaway store so that the cache is filled. From
 * there they damage or remove files, clear the request record and look at what a fresh store does.
 * Order matters in them: clearing the record before the step under test is what makes the later
 * request and download counts refer to that step alone.
 */
#include "aurelon/tts/molvane/MolvaneModelStore.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/tts/molvane/MolvaneTestSupport.h"
#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tm = testing::molvane;
using molvane_test::caught;
using platform::coreml::MLComputeUnits;

class MolvaneModelStoreTest : public molvane_test::MolvaneHubTest {};

// The cache is filled first with allowed units, which shows that the refusal depends on the units
// and not on absent files.
TEST_F(MolvaneModelStoreTest, RefusesUnitsWithTheGpuEvenWithEverythingCached) {
    publish(MolvaneVersion::v12);
    MolvaneModelStore(MolvaneVersion::v12, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuOnly).loadIfNeeded();
    hub.clearRequests();
    struct Case {
        MLComputeUnits units;
        const char* message;
    };
    // The 9 is no enumerator; it drives the store past its switch to the "unknown" wording.
    const Case cases[] = {
        {MLComputeUnits::all,
         "Molvane does not support compute units all: the LSTMs abort on the GPU. Use .cpuOnly or "
         ".cpuAndNeuralEngine."},
        {MLComputeUnits::cpuAndGPU,
         "Molvane does not support compute units cpuAndGPU: the LSTMs abort on the GPU. Use .cpuOnly or "
         ".cpuAndNeuralEngine."},
        {static_cast<MLComputeUnits>(9),
         "Molvane does not support compute units unknown: the LSTMs abort on the GPU. Use .cpuOnly or "
         ".cpuAndNeuralEngine."},
    };
    for (const Case& c : cases) {
        MolvaneModelStore store(MolvaneVersion::v12, MolvaneVariant::int8, models.path(), c.units);
        EXPECT_STREQ(caught([&] { store.loadIfNeeded(); }).what(), c.message);
        // The refusal is thrown before any member is set, so the getter still finds nothing
        // loaded.
        EXPECT_EQ(caught([&] { store.models(); }).kind(), MolvaneError::Kind::notInitialized);
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(MolvaneModelStoreTest, LoadsWithTheAllowedUnitsAndSaysWhere) {
    publish(MolvaneVersion::v13);
    // Both stores use the same folder one after the other: the cpuOnly one downloads, the
    // cpuAndNeuralEngine one reads the cache. The log lines checked below differ only in the units
    // they name.
    for (const MLComputeUnits units : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine}) {
        MolvaneModelStore store(MolvaneVersion::v13, MolvaneVariant::int8, models.path(), units);
        // Each store starts empty even when the files are already cached, since the constructor
        // loads nothing.
        EXPECT_EQ(caught([&] { store.vocabulary(); }).kind(), MolvaneError::Kind::notInitialized);
        store.loadIfNeeded();
        const auto [text, acoustic] = store.models();
        EXPECT_EQ(text->configuration().computeUnits, units);
        EXPECT_EQ(acoustic->configuration().computeUnits, units);
        EXPECT_EQ(store.vocabulary().map().at("a"), tm::vocabId(U'a'));
    }
    EXPECT_TRUE(logs.contains("Molvane 1.3 int8 loaded from " + repoFolder(MolvaneVersion::v13).string() +
                              " (cpuAndNeuralEngine)"));
    EXPECT_TRUE(logs.contains("Molvane 1.3 int8 loaded from " + repoFolder(MolvaneVersion::v13).string() +
                              " (cpuOnly)"));
    // Downloaded once: the second store found the files.
    EXPECT_EQ(downloadsOf("vocab.json"), 1u);
}

TEST_F(MolvaneModelStoreTest, ALoadedStoreLooksAtNothingAndUnloadEmptiesIt) {
    publish(MolvaneVersion::v10, MolvaneVariant::fp32);
    MolvaneModelStore store(MolvaneVersion::v10, MolvaneVariant::fp32, models.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    // With the folder gone, a second load that looked at the disk would find files missing and
    // turn to the hub. An empty request list therefore shows that the early return was taken.
    fs::remove_all(repoFolder(MolvaneVersion::v10, MolvaneVariant::fp32));
    hub.clearRequests();
    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    store.unload();
    EXPECT_EQ(caught([&] { store.models(); }).kind(), MolvaneError::Kind::notInitialized);
    EXPECT_EQ(caught([&] { store.vocabulary(); }).kind(), MolvaneError::Kind::notInitialized);
}

TEST_F(MolvaneModelStoreTest, AMissingOrHalfWrittenFileFetchesTheRepositoryAgain) {
    publish(MolvaneVersion::v12, MolvaneVariant::fp32);
    const fs::path folder = repoFolder(MolvaneVersion::v12, MolvaneVariant::fp32);
    MolvaneModelStore(MolvaneVersion::v12, MolvaneVariant::fp32, models.path(), MLComputeUnits::cpuOnly).loadIfNeeded();

    fs::remove(folder / "vocab.json");
    // Only one file inside the bundle goes, so the bundle's directory still exists. A plain
    // existence test would accept it; the completeness check has to look inside.
    fs::remove(folder / "MolvaneAcoustic.mlmodelc" / "coremldata.bin");
    // Drops the record of the first download, so the counts of 1 below belong to the second store.
    hub.clearRequests();
    MolvaneModelStore store(MolvaneVersion::v12, MolvaneVariant::fp32, models.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    EXPECT_TRUE(logs.contains("Downloading " + Repo(Repo::molvaneV12Fp32).folderName() + " from HuggingFace\u2026"));
    EXPECT_EQ(downloadsOf("vocab.json"), 1u);
    EXPECT_EQ(downloadsOf("MolvaneAcoustic.mlmodelc/coremldata.bin"), 1u);
    // The hub skipped what was complete.
    EXPECT_EQ(downloadsOf("MolvaneText.mlmodelc"), 0u);
}

TEST_F(MolvaneModelStoreTest, NamesWhatIsDamagedOrMissing) {
    publish(MolvaneVersion::v12);
    const fs::path folder = repoFolder(MolvaneVersion::v12);
    MolvaneModelStore(MolvaneVersion::v12, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuOnly).loadIfNeeded();

    // A complete bundle the runtime cannot read is reported, never fetched again.
    const std::string program = testing::truncateProgram(folder / "MolvaneText.mlmodelc" / "model.mil");
    hub.clearRequests();
    MolvaneModelStore damaged(MolvaneVersion::v12, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuOnly);
    const MolvaneError corrupted = caught([&] { damaged.loadIfNeeded(); });
    EXPECT_EQ(corrupted.kind(), MolvaneError::Kind::corruptedModel);
    EXPECT_EQ(corrupted.text(), "MolvaneText.mlmodelc");
    // The shortened program still counts as complete in the cache check, so the error comes from
    // loading and no request is made.
    EXPECT_TRUE(hub.requests().empty());
    std::ofstream(folder / "MolvaneText.mlmodelc" / "model.mil", std::ios::trunc) << program;

    // This is readable JSON but an array rather than a map from phoneme to id.
    std::ofstream(folder / "vocab.json", std::ios::trunc) << "[1, 2]";
    // The same store is used again: a failed load does not block a retry, because vocab_ is still
    // empty.
    const std::string message = caught([&] { damaged.loadIfNeeded(); }).what();
    // rfind with position 0 is a prefix test. It fixes the store's part of the message and leaves
    // the loader's wording open.
    EXPECT_EQ(message.rfind("Molvane model file not found: vocab.json: ", 0), 0u) << message;

    // An id no model input can take (negative, or past 32 bits) is refused with the file, rather
    // than fed to the text model or dropped from every phoneme string.
    for (const std::string id : {"-1", "2147483648"}) {
        std::ofstream(folder / "vocab.json", std::ios::trunc) << R"({"a": 1, "b": )" + id + "}";
        const std::string refused = caught([&] { damaged.loadIfNeeded(); }).what();
        EXPECT_EQ(refused, "Molvane model file not found: vocab.json: KokoroAne vocab.json at " +
                               (folder / "vocab.json").string() + " is malformed: id " + id +
                               " of \"b\" is outside the model's token ids 0...2147483647");
    }
}

// Nothing is published, so neither repository can be fetched. Both load paths go through
// ensureDownloaded and must report the failure with the same kind.
TEST_F(MolvaneModelStoreTest, ADownloadErrorBecomesDownloadFailed) {
    MolvaneModelStore store(MolvaneVersion::v13, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(caught([&] { store.loadIfNeeded(); }).kind(), MolvaneError::Kind::downloadFailed);
    EXPECT_EQ(caught([&] { store.loadG2PIfNeeded(); }).kind(), MolvaneError::Kind::downloadFailed);
}

TEST_F(MolvaneModelStoreTest, BothPrecisionsOfVersionOnePointThreeShareTheConverter) {
    publishG2P();
    // The stores differ only in precision. They name the same converter repository under the same
    // root, so the second one finds the first one's files.
    MolvaneModelStore int8(MolvaneVersion::v13, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuAndNeuralEngine);
    MolvaneModelStore fp32(MolvaneVersion::v13, MolvaneVariant::fp32, models.path(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(caught([&] { int8.molvaneG2P(); }).kind(), MolvaneError::Kind::notInitialized);
    int8.loadG2PIfNeeded();
    const std::size_t fetched = downloadsOf("molvane_g2p.json");
    EXPECT_EQ(fetched, 1u);
    fp32.loadG2PIfNeeded();
    // An unchanged count shows that the fp32 store read the converter from the cache.
    EXPECT_EQ(downloadsOf("molvane_g2p.json"), fetched);
    const auto converter = fp32.molvaneG2P();
    // The converter runs on the CPU whatever the store's units.
    EXPECT_EQ(converter->model()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(converter->englishWord("colour", true), "GB-colour");
    EXPECT_TRUE(logs.contains("Molvane G2P loaded from " + (models.path() / Repo(Repo::molvaneV13G2P).folderName()).string()));
    fp32.unload();
    // loadedG2P answers null where molvaneG2P would throw. The converter variable above still owns
    // its object; only the store has let go.
    EXPECT_EQ(fp32.loadedG2P(), nullptr);
}

TEST_F(MolvaneModelStoreTest, AConverterWithoutItsDataFileIsNamed) {
    publishG2P();
    const Repo repo(Repo::molvaneV13G2P);
    const fs::path folder = models.path() / repo.folderName();
    // Fills the cache through a temporary store, so the next steps alter an otherwise complete
    // folder.
    MolvaneModelStore(MolvaneVersion::v13, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuOnly).loadG2PIfNeeded();
    // A folder where the data file belongs passes the cache check but is no data file.
    fs::remove(folder / "molvane_g2p.json");
    fs::create_directories(folder / "molvane_g2p.json");
    MolvaneModelStore store(MolvaneVersion::v13, MolvaneVariant::int8, models.path(), MLComputeUnits::cpuOnly);
    EXPECT_STREQ(caught([&] { store.loadG2PIfNeeded(); }).what(), "Molvane model file not found: molvane_g2p.json");
    // Gone from the cache and from the hub: the download cannot bring it.
    fs::remove_all(folder / "molvane_g2p.json");
    // The file is taken from the hub at the revision the repository maps to, so the incomplete
    // folder starts a download that cannot succeed.
    hub.removeFile(repo.remotePath(), *repo.subPath() + "/molvane_g2p.json",
                   ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    EXPECT_EQ(caught([&] { store.loadG2PIfNeeded(); }).kind(), MolvaneError::Kind::downloadFailed);
    // Neither failed attempt has left a partly built converter in the store.
    EXPECT_EQ(store.loadedG2P(), nullptr);
}

}  // namespace
}  // namespace aurelon
