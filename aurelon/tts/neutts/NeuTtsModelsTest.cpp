/*
 * Runs load() against a local hub and a temporary models root, covering a full cache, a damaged
 * bundle, a missing speaker and a failing speaker fetch. The fixture publishes a small repository
 * to the hub, and cache() copies the same files into the models root, so a test chooses what
 * load() finds on disk. What happened is then read from the captured log, the hub's request list,
 * the progress counter and the files left behind.
 */
#include "aurelon/tts/neutts/NeuTtsModels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/NeuTtsPrompt.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "platform/coreml/MLModel.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::neutts;
using platform::coreml::MLComputeUnits;

// The member order matters: speakers_ replaces the speaker table and published_ makes its folder
// before the constructor body runs, and the body needs both to write and publish the repository.
class NeuTtsModelsTest : public testing::HubTest {
protected:
    NeuTtsModelsTest() {
        ts::writeRepository(published_.path(), NeuTtsConstants::speakers());
        ts::publish(hub, published_.path());
    }
    fs::path repo() const { return models.path() / Repo(Repo::neuTts).folderName(); }
    // The published repository copied into the cache, less `missing`.
    void cache(const std::vector<std::string>& missing = {}) {
        // The target must exist first: a recursive copy makes the last folder itself but not its
        // missing parents.
        fs::create_directories(repo());
        fs::copy(published_.path(), repo(), fs::copy_options::recursive);
        // remove_all takes a single file as well as a whole bundle folder, so `missing` may name
        // either.
        for (const auto& path : missing) fs::remove_all(repo() / path);
    }
    std::size_t sampleRequests(const std::string& speaker) const {
        return hub.requests("/resolve/main/samples/" + speaker + ".json").size();
    }

    ts::ScopedSpeakers speakers_{{"ann", "bob", "cid", "dot"}};
    testing::TemporaryDirectory published_{"neutts-published"};
    std::atomic<int> progress_{0};
    // Captures the fixture, so it must not be called after the test has ended. The counter is
    // atomic, so calls from another thread would be counted correctly too.
    DownloadProgressHandler handler_ = [this](const DownloadProgress&) { ++progress_; };
};

// The empty request list and the zero progress count show that a full cache skips the hub download
// altogether, not just the file transfers.
TEST_F(NeuTtsModelsTest, EightFilesPresentLoadWithoutTheNetwork) {
    cache();
    const NeuTtsModels loaded = NeuTtsModels::load(models.path(), handler_);
    EXPECT_TRUE(logs.contains("INFO NeuTtsModels: NeuTTS-2E assets found in cache at " + repo().string()));
    EXPECT_FALSE(logs.contains("Downloading NeuTTS-2E"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(progress_.load(), 0);
    EXPECT_EQ(loaded.repoDir, repo());
    EXPECT_EQ(loaded.prefill->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(loaded.decode->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(loaded.codec->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(NeuTtsPrompt::special(*loaded.tokenizer, NeuTtsPrompt::speechZero), ts::speechZero);
    EXPECT_EQ(NeuTtsModels::requiredPaths().size(), 8u);
}

// The bundle folder itself still exists here, so a plain existence check would pass; only the look
// for a partial file makes load() download. Each round repairs its bundle, so the next round
// starts with one damaged bundle again.
TEST_F(NeuTtsModelsTest, ABundleWhoseDownloadWasCutShortIsFetchedAgain) {
    cache();
    for (const std::string& bundle :
         {ModelNames::NeuTts::prefillFile, ModelNames::NeuTts::decodeFile, ModelNames::NeuTts::codecFile}) {
        // What an interrupted transfer leaves: part of the bytes as "<file>.partial", none under its name.
        const fs::path program = repo() / bundle / "model.mil";
        ASSERT_TRUE(fs::is_regular_file(program)) << program;
        const std::string whole = testing::readText(program);
        // The stream is a temporary and closes at the end of this statement, so the half file is
        // on disk before load() looks.
        std::ofstream(program.string() + ".partial", std::ios::binary) << whole.substr(0, whole.size() / 2);
        fs::remove(program);
        // Without this, the download message of an earlier round would satisfy the check below.
        logs.clear();
        const NeuTtsModels loaded = NeuTtsModels::load(models.path());
        EXPECT_TRUE(logs.contains("Downloading NeuTTS-2E")) << bundle;
        EXPECT_EQ(testing::readText(program), whole) << bundle;
        EXPECT_FALSE(fs::exists(program.string() + ".partial")) << bundle;
        EXPECT_TRUE(loaded.prefill && loaded.decode && loaded.codec) << bundle;
    }
}

// Exactly one request for cid shows that the hub download does not fetch the samples itself;
// otherwise there would be two.
TEST_F(NeuTtsModelsTest, OnlyTheMissingSpeakerIsFetchedAfterTheDownload) {
    cache({"samples/cid.json"});
    NeuTtsModels::load(models.path(), handler_);
    EXPECT_TRUE(
        logs.contains("INFO NeuTtsModels: Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"));
    // The repository download ran (and found its files complete), then one GET for the speaker.
    EXPECT_FALSE(hub.requests("/api/models/").empty());
    EXPECT_GT(progress_.load(), 0);
    EXPECT_EQ(sampleRequests("cid"), 1u);
    EXPECT_EQ(sampleRequests("ann") + sampleRequests("bob") + sampleRequests("dot"), 0u);
    EXPECT_EQ(testing::readText(repo() / "samples" / "cid.json"),
              testing::readText(published_.path() / "samples" / "cid.json"));
    EXPECT_TRUE(logs.contains("DEBUG NeuTtsModels: Fetching neutts samples/cid.json from " + hub.baseURL() +
                              "/" + Repo(Repo::neuTts).remotePath() + "/resolve/main/samples/cid.json"));
}

// Starts from an empty cache, so all four speakers are due. The fault hits the third, which
// separates files written before the failure from those not yet tried.
TEST_F(NeuTtsModelsTest, ANotFoundSpeakerFailsAndKeepsTheEarlierFiles) {
    // The directory is the models root: the repository folder is made inside it.
    hub.injectFault("samples/cid.json", testing::LocalHub::Fault::httpStatus(404));
    try {
        NeuTtsModels::load(models.path());
        FAIL() << "loaded without samples/cid.json";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.description(), "neutts samples/cid.json");
        EXPECT_EQ(error.statusCode(), 404);
    }
    EXPECT_TRUE(fs::is_directory(repo() / ModelNames::NeuTts::decodeFile));
    EXPECT_TRUE(fs::exists(repo() / "samples" / "ann.json"));
    EXPECT_TRUE(fs::exists(repo() / "samples" / "bob.json"));
    EXPECT_FALSE(fs::exists(repo() / "samples" / "cid.json"));
    EXPECT_FALSE(fs::exists(repo() / "samples" / "dot.json"));

    // The next load fetches only the rest.
    hub.clearRequests();
    // This can succeed only if the injected 404 no longer applies to the second request for cid.
    const NeuTtsModels loaded = NeuTtsModels::load(models.path());
    EXPECT_EQ(sampleRequests("ann") + sampleRequests("bob"), 0u);
    EXPECT_EQ(sampleRequests("cid") + sampleRequests("dot"), 2u);
    EXPECT_EQ(loaded.repoDir, repo());
}

}  // namespace
}  // namespace aurelon
