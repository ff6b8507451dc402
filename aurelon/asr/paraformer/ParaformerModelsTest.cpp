/*
 * Runs the finding, downloading, compiling and loading of Paraformer model sets against bundles
 * written by test helpers. Some tests write a set straight into the staging folder and load it
 * from there; the others publish a repository on a local hub and let the download functions fill
 * the default folder. Success is judged by files on disk, request and log counts, and a
 * transcription whose text is known beforehand. Log counts add up over a whole test and request
 * counts until they are cleared, so the order of steps within a test matters.
 */
#include "aurelon/asr/paraformer/ParaformerModels.h"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "aurelon/asr/paraformer/ParaformerManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/hub/ModelsFolderTest.h"
#include "testing/paraformer/ParaformerHub.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using ::testing::readText;
namespace tp = testing::paraformer;
using platform::coreml::MLComputeUnits;

// The decoder is scripted with four ids, more than the two tokens the test speech fires, so a
// transcript that ignored the token count would show extra pieces.
const tp::Script& script() {
    static const tp::Script value{.tokens = {3, 4, 5, 6}};
    return value;
}

// Eight frames at 0.25: two fires, the pieces of ids 3 and 4.
const std::vector<float>& speech() {
    // 8 × 160 gives 1280 samples. Being static, the audio outlives the reference handed out.
    static const auto audio = tp::levelAudio({{8 * 160, 0.25f}});
    return audio;
}

// Only ids 3 and 4 contribute, since ids 5 and 6 of the script lie beyond the two fires. The
// pieces are joined without a separator.
const std::string& speechText() {
    static const std::string text = tp::defaultPieces().at(3) + tp::defaultPieces().at(4);
    return text;
}

// The Paraformer repository on a local hub with the bundles of both precisions; application support
// (and so the models root) is `models`.
class ParaformerModelsTest : public ::testing::ModelsFolderTest {
protected:
    ParaformerModelsTest() : ModelsFolderTest(Repo::paraformerLargeZh, "voxtil-paraformer-staging") {}

    // Puts both precisions into one repository: the default set is the fp16 one, and the int8
    // encoder and decoder are added beside it, while the preprocessor, alpha model and vocabulary
    // are shared. It has to run before any download that is expected to succeed.
    void publish() {
        const fs::path repository = staging / "repository";
        tp::writeModelSet(repository, script());
        tp::writeEncoder(repository, {.precision = "int8"});
        tp::writeDecoder(repository, script(), {.precision = "int8"});
        tp::serveOnHub(hub, repository);
    }
};

TEST_F(ParaformerModelsTest, LoadsEachPrecisionWithItsComputeUnitsAndEitherVocabularyForm) {
    struct Case {
        ParaformerPrecision precision;
        tp::VocabularyForm form;
    };
    // Pairing each precision with a different vocabulary form covers both forms in two loads.
    const Case cases[] = {{ParaformerPrecision::fp16, tp::VocabularyForm::object},
                          {ParaformerPrecision::int8, tp::VocabularyForm::array}};
    for (const auto& c : cases) {
        const std::string raw = rawValue(c.precision);
        SCOPED_TRACE(raw);
        // A folder per precision keeps the bundles of one case from satisfying the load of the
        // other.
        const fs::path set = staging / raw;
        tp::writeModelSet(set, script(), {.precision = raw}, tp::defaultPieces(), c.form);
        const auto loaded = ParaformerModels::load(set, c.precision);
        // Only the preprocessor is held to the CPU; the other three models may also use the Neural
        // Engine.
        EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(loaded.encoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(loaded.cifAlphas->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(loaded.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(loaded.encoder->url().filename(), tp::encoderName(raw) + ".mlmodelc");
        EXPECT_EQ(loaded.decoder->url().filename(), tp::decoderName(raw) + ".mlmodelc");
        // The object and the array form must give the same 400 entries, with ids taken from the
        // keys in one and from the positions in the other.
        EXPECT_EQ(loaded.vocabulary.size(), 400u);
        // The literal is split because a hex escape takes every hex digit that follows: "\x81B"
        // would be read as one oversized escape instead of the last byte of U+2581 followed by the
        // letter B.
        EXPECT_EQ(loaded.vocabulary.at(301),
                  "\xE2\x96\x81"
                  "B");
        // The raw precision is part of the message, so the count is one in each round although the
        // log keeps the lines of the earlier round.
        EXPECT_EQ(
            logs.count("INFO ParaformerModels: Loaded Paraformer (encoder/decoder: " + raw + ", vocab: 400)"),
            1u);
        EXPECT_EQ(ParaformerManager(loaded).transcribe(speech()), speechText());
    }
    // The lookup is exact: a different case or an unknown precision gives nothing rather than a
    // default.
    EXPECT_EQ(paraformerPrecision("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(paraformerPrecision("fp16"), ParaformerPrecision::fp16);
    EXPECT_EQ(paraformerPrecision("FP16"), std::nullopt);
    EXPECT_EQ(paraformerPrecision("fp32"), std::nullopt);
}

TEST_F(ParaformerModelsTest, PackagesAreCompiledAndMissingModelsNamed) {
    const fs::path set = staging / "packages";
    // The encoder and the alpha model are written as packages and the other two as compiled
    // bundles, so a single load goes through both ways of finding a model.
    tp::writeModelSet(set, script(), {.packages = {"ParaformerEncoder", "ParaformerCifAlphas"}});
    ASSERT_TRUE(fs::exists(set / "ParaformerEncoder.mlpackage"));
    EXPECT_EQ(ParaformerManager(ParaformerModels::load(set, ParaformerPrecision::fp16)).transcribe(speech()),
              speechText());
    // Compiling on the spot leaves no compiled bundle in the model folder. That is why modelsExist
    // still says no for a folder that has just loaded: it asks for compiled bundles, while load
    // also accepts packages.
    EXPECT_FALSE(fs::exists(set / "ParaformerEncoder.mlmodelc"));
    EXPECT_FALSE(ParaformerModels::modelsExist(set, ParaformerPrecision::fp16));

    struct Case {
        std::string remove;
        ParaformerPrecision precision;
        std::string name;
    };
    // The fp16 rows each take away one model and expect its name in the error. The int8 row fails
    // at the encoder because the set holds fp16 bundles only.
    const Case cases[] = {
        {"ParaformerPreprocessor.mlmodelc", ParaformerPrecision::fp16, "ParaformerPreprocessor"},
        {"ParaformerEncoder.mlpackage", ParaformerPrecision::fp16, "ParaformerEncoder"},
        {"ParaformerCifAlphas.mlpackage", ParaformerPrecision::fp16, "ParaformerCifAlphas"},
        {"ParaformerDecoder.mlmodelc", ParaformerPrecision::fp16, "ParaformerDecoder"},
        {"", ParaformerPrecision::int8, "ParaformerEncoder_int8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the row's index, giving copy-0 to copy-4.
        // This works only because c is a reference into the array. A fresh copy per row keeps
        // removals from adding up.
        const fs::path copy = staging / ("copy-" + std::to_string(&c - cases));
        fs::copy(set, copy, fs::copy_options::recursive);
        // Without the guard, an empty name would make the path stand for the copied folder itself
        // and delete all of it.
        if (!c.remove.empty()) fs::remove_all(copy / c.remove);
        try {
            ParaformerModels::load(copy, c.precision);
            // Reached only when the load returns; it records a failure and lets the remaining rows
            // run.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: Paraformer model not found: " + c.name);
        }
    }
    // With the int8 encoder present, the int8 decoder is looked for next.
    const fs::path int8 = staging / "int8";
    fs::copy(set, int8, fs::copy_options::recursive);
    tp::writeEncoder(int8, {.precision = "int8"});
    try {
        ParaformerModels::load(int8, ParaformerPrecision::int8);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: Paraformer model not found: ParaformerDecoder_int8");
    }
}

TEST_F(ParaformerModelsTest, AVocabularyOfAnotherFormFailsTheLoad) {
    const fs::path set = staging / "vocabulary";
    tp::writeModelSet(set, script());
    // The texts are a bare number, an array of numbers, an object cut off midway and an array with
    // a null among its strings. Broken JSON and JSON of the wrong form must end in the same
    // message.
    for (const char* text : {"42", "[1, 2, 3]", "{\"0\": \"a\",", "[\"a\", null]"}) {
        SCOPED_TRACE(text);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the load reads it.
        std::ofstream(set / "vocab.json", std::ios::trunc) << text;
        try {
            ParaformerModels::load(set, ParaformerPrecision::fp16);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
        }
    }
    // A missing vocabulary file is reported as a system error, not as the parse error above.
    fs::remove(set / "vocab.json");
    EXPECT_THROW(ParaformerModels::load(set, ParaformerPrecision::fp16), std::system_error);
    // The success line may appear only once the vocabulary is read, so none of the failed loads
    // has logged it.
    EXPECT_EQ(logs.count("Loaded Paraformer"), 0u);
}

TEST_F(ParaformerModelsTest, DownloadFetchesWhatThePrecisionLacks) {
    publish();
    EXPECT_EQ(ParaformerModels::defaultFolder(), folder());
    EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    int progressCalls = 0;
    const DownloadProgressHandler progress = [&](const DownloadProgress&) { ++progressCalls; };

    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, false, progress, config), folder());
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(logs.count("INFO ParaformerModels: Downloading Paraformer models from HuggingFace..."), 1u);
    EXPECT_EQ(logs.count("INFO ParaformerModels: Successfully downloaded Paraformer models"), 1u);

    // Present: no request, no progress.
    hub.clearRequests();
    // Reset so that the check below counts the second call alone.
    progressCalls = 0;
    ParaformerModels::download(ParaformerPrecision::fp16, false, progress, config);
    EXPECT_EQ(logs.count("INFO ParaformerModels: Paraformer models already present at: " + folder().string()),
              1u);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(progressCalls, 0);

    // A folder with the fp16 bundles only is not an int8 folder.
    fs::remove_all(folder() / "ParaformerEncoder_int8.mlmodelc");
    // Nothing is assumed about which bundles the fp16 download brought: remove_all accepts a path
    // that does not exist.
    fs::remove_all(folder() / "ParaformerDecoder_int8.mlmodelc");
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));
    ParaformerModels::download(ParaformerPrecision::int8, false, {}, config);
    // The encoder and the decoder bundle are both gone, so at least two files must come. The
    // requests were cleared before the call that made none, so these belong to this download.
    EXPECT_GE(fetched(), 2u);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));

    // A bundle still being downloaded is not present, and is fetched again.
    const fs::path program = folder() / "ParaformerEncoder.mlmodelc" / "model.mil";
    // The bundle's folder stays in place and only its program file changes name, so a check that
    // looked no further than the folder would wrongly find the model present.
    fs::rename(program, program.string() + ".partial");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    hub.clearRequests();
    ParaformerModels::download(ParaformerPrecision::fp16, false, {}, config);
    EXPECT_GE(fetched(), 1u);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    // The three are the first fp16 download, the int8 one and this repair; the call that found
    // everything present logged a different line.
    EXPECT_EQ(logs.count("Downloading Paraformer models from HuggingFace..."), 3u);

    // A missing vocabulary is missing too.
    fs::remove(folder() / "vocab.json");
    // The int8 bundles are complete here, so only the vocabulary can make the answer no.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));

    // Forced: the folder goes and everything comes again.
    std::ofstream(folder() / "stale.txt") << "left over";
    hub.clearRequests();
    ParaformerModels::download(ParaformerPrecision::fp16, true, {}, config);
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    // Four bundles and the vocabulary make five at the least; a bundle may consist of several
    // files.
    EXPECT_GE(fetched(), 5u);

    // Forced with no folder at all.
    fs::remove_all(folder());
    // Deleting a folder that does not exist must not make a forced download fail.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8, true, {}, config), folder());
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));
}

TEST_F(ParaformerModelsTest, DownloadAndLoadFetchesOnFirstUseAndNeverAgain) {
    publish();
    auto manager = ParaformerManager::load(ParaformerPrecision::fp16, {}, config);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
    EXPECT_EQ(manager->transcribe(speech()), speechText());
    EXPECT_GT(fetched(), 0u);

    hub.clearRequests();
    int progressCalls = 0;
    const auto loaded = ParaformerModels::downloadAndLoad(
        ParaformerPrecision::int8, [&](const DownloadProgress&) { ++progressCalls; }, config);
    // The fp16 load before has already left the int8 bundles in the folder, so switching precision
    // needs neither a request nor a progress call.
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(loaded.encoder->url().filename(), "ParaformerEncoder_int8.mlmodelc");
    EXPECT_EQ(ParaformerManager(loaded).transcribe(speech()), speechText());
}

TEST_F(ParaformerModelsTest, ADamagedCacheIsDownloadedAgainOnceAndKeptOffline) {
    publish();
    ParaformerModels::download(ParaformerPrecision::fp16, false, {}, config);
    // Complete by the cache's rules, but not a program the runtime can read.
    const fs::path program = folder() / "ParaformerDecoder.mlmodelc" / "model.mil";
    // The helper hands back the full program text from before the cut, which is compared with the
    // repaired file at the end.
    const std::string text = ::testing::truncateProgram(program);
    const std::string truncated = readText(program);
    ASSERT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));

    // The switch is set through a static function and is not tied to this fixture, so it is turned
    // off again before the online half.
    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    // Offline, the damaged files could not be replaced, so they are kept byte for byte and the
    // runtime's own load error reaches the caller.
    EXPECT_THROW(ParaformerManager::load(ParaformerPrecision::fp16, {}, config),
                 platform::coreml::MLModelError);
    EXPECT_EQ(readText(program), truncated);
    EXPECT_EQ(fetched(), 0u);
    ModelHub::setOfflineMode(false);

    // Online again, the first load fails, the cache is deleted and fetched anew, and the second
    // load succeeds. The single log line also shows that the offline attempt did not start a
    // recovery.
    auto manager = ParaformerManager::load(ParaformerPrecision::fp16, {}, config);
    EXPECT_EQ(readText(program), text);
    EXPECT_EQ(logs.count("First load failed"), 1u);
    EXPECT_EQ(manager->transcribe(speech()), speechText());
}

TEST_F(ParaformerModelsTest, OfflineWithNothingCachedFailsWithoutARequest) {
    publish();
    ModelHub::setOfflineMode(true);
    // Both entry points must refuse by themselves: the hub does have the files, so a request that
    // slipped through would be counted below.
    EXPECT_THROW(ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16, {}, config), DownloadError);
    EXPECT_THROW(ParaformerModels::download(ParaformerPrecision::fp16, false, {}, config), DownloadError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace aurelon
