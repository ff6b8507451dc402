// Loading a tier through the model cache from a local hub: the regular files without the older
// encoder, the v2 encoder from its own folder, the progress of the two steps, the fallback to a cached
// older encoder, cancellation and the swap of a downloaded v2.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon::nemotrontest {
namespace {

// Loads one recogniser tier through the model cache, with a local hub standing in for the server,
// and checks what lands on disk, what was requested and what the progress callback heard. A test
// publishes files from the staging folder, may plant cached files or a fault, then calls
// loadModels or the static encoder functions on the tier folder. Proof comes from several sides:
// the hub's request list, the log, the files themselves and, after a successful loadModels, a
// transcribed chunk. The hub and the models folder are shared fixture state, so what a test plants
// must be in place before it loads.
class StreamingNemotronAsrManagerHubTest : public testing::HubTest {
protected:
    fs::path tierFolder(tn::Tier tier = tn::Tier::ms560) const {
        return models.path() / tn::repoOf(tier).folderName();
    }
    // Published files fetched (GET) whose path contains `part`.
    std::size_t fetched(const std::string& part) const {
        // Counts requests, not distinct files: a file fetched twice counts twice, which the retry
        // test relies on. Listings and requests with other methods drop out through the two
        // conditions.
        std::size_t count = 0;
        for (const auto& request : hub.requests(part))
            if (request.method == "GET" && request.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }
    static std::string readText(const fs::path& file) {
        // A file that cannot be opened reads as an empty string, so an equality between two reads
        // needs something beside it to show that there was content.
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The loaded set transcribes a chunk.
    static void transcribes(StreamingNemotronAsrManager& manager) {
        // Seven frames are exactly one 560 ms chunk, so finish() runs one chunk and has no tail to
        // pad.
        manager.appendAudio(*tn::pcmBuffer(spell(7, {{1, hello}})));
        EXPECT_EQ(manager.finish(), "hello");
    }

    // Kept apart from the models folder, so a file found there was downloaded or planted by the
    // test, not left behind by publishing.
    testing::TemporaryDirectory staging{"nemotron-staging"};
    EncoderCalls encoderCalls;
};

TEST_F(StreamingNemotronAsrManagerHubTest, FetchesTheRegularFilesThenTheV2EncoderWithHalfTheProgressEach) {
    tn::serveTier(hub, staging.path(), standardScript());
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    std::vector<DownloadProgress> progress;
    manager.loadModels(models.path(), std::nullopt,
                       [&](const DownloadProgress& p) { progress.push_back(p); });

    const fs::path folder = tierFolder();
    // Spelled out once by hand, because tierFolder() takes its answer from the same folderName()
    // and would follow a changed layout unnoticed.
    EXPECT_EQ(folder, models.path() / "nemotron-streaming" / "560ms");
    for (const char* file : {"metadata.json", "tokenizer.json", "preprocessor.mlmodelc/coremldata.bin",
                             "decoder.mlmodelc/model.mil", "joint.mlmodelc/weights/weight.bin",
                             "encoder/encoder_int8_v2.mlmodelc/coremldata.bin"})
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_FALSE(fs::exists(folder / "encoder" / "encoder_int8.mlmodelc"));
    // The bundle is published under encoder-v2 but belongs under encoder; the folder it was
    // downloaded into must not stay behind.
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
    // The dot after int8 keeps this from matching encoder_int8_v2.mlmodelc.
    EXPECT_EQ(fetched("encoder/encoder_int8.mlmodelc"), 0u);  // the older encoder is never fetched
    EXPECT_GT(fetched("encoder-v2/560ms/encoder_int8_v2.mlmodelc"), 0u);
    EXPECT_TRUE(
        logs.contains("INFO NemotronStreaming: Downloading encoder/encoder_int8_v2.mlmodelc for 560 ms..."));
    EXPECT_TRUE(logs.contains("INFO NemotronStreaming: Loading encoder/encoder_int8_v2.mlmodelc"));

    // The v2 step begins with its own listing; everything before it lies in [0, 0.5] (the regular
    // download reports up to half of its own range, so a quarter here), the rest in [0.5, 1].
    std::size_t listings = 0, secondStep = progress.size();
    // secondStep starts at progress.size(), meaning not found. The short circuit counts listing
    // events alone, so the index is set once, at the second of them.
    for (std::size_t i = 0; i < progress.size(); ++i) {
        if (progress[i].phase.kind == DownloadPhase::Kind::listing && ++listings == 2) secondStep = i;
    }
    ASSERT_LT(secondStep, progress.size());
    // Guards the secondStep - 1 below, which would wrap around at zero.
    ASSERT_GT(secondStep, 0u);
    for (std::size_t i = 0; i < secondStep; ++i) {
        EXPECT_GE(progress[i].fractionCompleted, 0.0) << i;
        EXPECT_LE(progress[i].fractionCompleted, 0.5) << i;
    }
    // The regular download ends at 0.5 of its own range, and that range is the first half: 0.5 *
    // 0.5 = 0.25. The v2 step then starts at 0.5 + 0.5 * 0 = 0.5, so the jump between the two is
    // expected.
    EXPECT_DOUBLE_EQ(progress[secondStep - 1].fractionCompleted, 0.25);
    EXPECT_DOUBLE_EQ(progress[secondStep].fractionCompleted, 0.5);
    for (std::size_t i = secondStep; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].fractionCompleted, 0.5) << i;
        EXPECT_LE(progress[i].fractionCompleted, 1.0) << i;
    }
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);

    transcribes(manager);
}

TEST_F(StreamingNemotronAsrManagerHubTest, AV2AlreadyInPlaceTakesTheWholeProgressForTheRegularFiles) {
    tn::serveTier(hub, staging.path(), standardScript());
    // Must be written before the load, which decides from the files on disk whether there is a
    // second step.
    tn::writeEncoder(tierFolder() / "encoder" / "encoder_int8_v2.mlmodelc", standardScript(), {}, 2);
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    std::vector<DownloadProgress> progress;
    manager.loadModels(models.path(), std::nullopt,
                       [&](const DownloadProgress& p) { progress.push_back(p); });
    EXPECT_TRUE(hub.requests("encoder-v2").empty());
    EXPECT_FALSE(logs.contains("Downloading encoder/encoder_int8_v2.mlmodelc"));
    ASSERT_FALSE(progress.empty());
    // As the regular download reports it, not scaled into the first half (which would end at 0.25).
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 0.5);
    // A single listing means a single step; a v2 step would have added its own.
    EXPECT_EQ(
        std::count_if(progress.begin(), progress.end(),
                      [](const DownloadProgress& p) { return p.phase.kind == DownloadPhase::Kind::listing; }),
        1);
    transcribes(manager);
}

TEST_F(StreamingNemotronAsrManagerHubTest, KeepsACachedOlderEncoderWhenV2CannotBeFetched) {
    const auto served = tn::serveTier(hub, staging.path(), standardScript());
    // The recursive copy creates the last folder but not its missing parents.
    fs::create_directories(tierFolder());
    fs::copy(served.regularFiles, tierFolder(), fs::copy_options::recursive);
    // The fault goes by path, so the regular files are unaffected and just the v2 step fails.
    hub.injectFault("encoder-v2", testing::LocalHub::Fault::httpStatus(404), 100);

    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    manager.loadModels(models.path(), std::nullopt);
    // The reason for the failure stands between the parentheses, so the message is checked in two
    // halves around it.
    EXPECT_EQ(logs.count("WARN NemotronStreaming: Could not download encoder/encoder_int8_v2.mlmodelc ("),
              1u);
    EXPECT_EQ(logs.count("); keeping the cached encoder/encoder_int8.mlmodelc"), 1u);
    EXPECT_TRUE(logs.contains("INFO NemotronStreaming: Loading encoder/encoder_int8.mlmodelc"));
    manager.setEncoderOutputCallback(encoderCalls.callback());
    transcribes(manager);
    // The log names the file; the mark shows which encoder really ran.
    EXPECT_EQ(encoderCalls.calls().at(0).mark, 1);  // the older encoder
}

TEST_F(StreamingNemotronAsrManagerHubTest, WithoutAnOlderEncoderAFailedV2FailsTheLoadAfterOneRetry) {
    tn::serveTier(hub, staging.path(), standardScript());
    hub.injectFault("encoder-v2", testing::LocalHub::Fault::httpStatus(404), 100);
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_THROW(manager.loadModels(models.path(), std::nullopt), std::exception);
    // The recovery deleted the regular files, fetched them again and tried once more.
    EXPECT_EQ(fetched("nemotron_coreml_560ms/decoder.mlmodelc/coremldata.bin"), 2u);
    EXPECT_FALSE(logs.contains("keeping the cached"));
    manager.appendAudio(*tn::pcmBuffer(spell(7, {})));
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);  // nothing was loaded
}

TEST_F(StreamingNemotronAsrManagerHubTest, ACancelledV2DownloadIsNeverTakenForAFailure) {
    const auto served = tn::serveTier(hub, staging.path(), standardScript());
    // With the older encoder cached, the fallback would be possible here, so a cancellation
    // mistaken for a failure would show as a successful load.
    fs::create_directories(tierFolder());
    fs::copy(served.regularFiles, tierFolder(), fs::copy_options::recursive);
    hub.injectFault("encoder-v2/560ms/encoder_int8_v2.mlmodelc/weights", testing::LocalHub::Fault::stall(16),
                    100);

    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    std::stop_source stop;
    std::exception_ptr failure;
    std::thread loading([&] {
        try {
            manager.loadModels(models.path(), std::nullopt, {}, stop.get_token());
        } catch (...) {
            // An exception leaving the thread function would terminate the process. It is read
            // after join(), so the two threads never touch it at once.
            failure = std::current_exception();
        }
    });
    // Waits until a weights request is held, so the stop arrives in the middle of the download.
    // The stop must come before the release, or the download could finish first and the load
    // succeed.
    hub.waitForStalls(1);
    stop.request_stop();
    hub.releaseStalls();
    loading.join();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(RetryPolicy::isCancellation(failure));
    EXPECT_FALSE(logs.contains("keeping the cached"));
    EXPECT_FALSE(logs.contains("Loading encoder/"));
    manager.appendAudio(*tn::pcmBuffer(spell(7, {})));
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
}

TEST_F(StreamingNemotronAsrManagerHubTest, ADownloadedV2ReplacesTheOldOneOnlyWhenItIsWhole) {
    const fs::path folder = tierFolder();
    tn::ModelSetScript oldScript;
    // A different table gives the old bundle different weights, which is how the two are told
    // apart below.
    oldScript.symbols = {tn::Symbol::token(7)};
    tn::writeEncoder(folder / "encoder" / "encoder_int8_v2.mlmodelc", oldScript, {}, 2);
    const std::string oldWeights =
        readText(folder / "encoder" / "encoder_int8_v2.mlmodelc" / "weights" / "weight.bin");

    // A published folder that lacks the bundle: the download "succeeds" and nothing is replaced.
    const aurelon::Repo repo = tn::repoOf(tn::Tier::ms560);
    // Gives the published folder some content, so the download has a file to fetch and fails for
    // the missing bundle, not for an empty folder.
    hub.addFile(repo.remotePath(), "encoder-v2/560ms/README.md", "nothing here");
    EXPECT_THROW(StreamingNemotronAsrManager::downloadEncoderV2(NemotronChunkSize::ms560, folder),
                 std::exception);
    EXPECT_EQ(readText(folder / "encoder" / "encoder_int8_v2.mlmodelc" / "weights" / "weight.bin"),
              oldWeights);
    // Equal weights cover one file; this asks whether the old bundle as a whole is still complete.
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, {"encoder/encoder_int8_v2.mlmodelc"}).empty());

    // The real one: swapped in, the download folder and the old bundle gone.
    hub.removeFile(repo.remotePath(), "encoder-v2/560ms/README.md");
    const auto served = tn::serveTier(hub, staging.path(), standardScript());
    StreamingNemotronAsrManager::downloadEncoderV2(NemotronChunkSize::ms560, folder);
    // The bundles differ only in their tables, which live in the weights.
    EXPECT_EQ(readText(folder / "encoder" / "encoder_int8_v2.mlmodelc" / "weights" / "weight.bin"),
              readText(served.encoderV2 / "weights" / "weight.bin"));
    // Keeps the equality above meaningful: with identical weights it would hold without any swap.
    EXPECT_NE(readText(served.encoderV2 / "weights" / "weight.bin"), oldWeights);
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
    EXPECT_FALSE(fs::exists(folder / "encoder" / "encoder_int8_v2.mlmodelc.old"));
    EXPECT_FALSE(fs::exists(folder / "encoder" / "encoder_int8_v2.mlmodelc.new"));
    // ensureEncoderV2 then has nothing to do.
    hub.clearRequests();
    // The request list was cleared just before, so an empty one means that not even a listing was
    // asked for.
    StreamingNemotronAsrManager::ensureEncoderV2(NemotronChunkSize::ms560, folder);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace aurelon::nemotrontest
