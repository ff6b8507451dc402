/*
 * Exercises finding, downloading and loading of the recogniser's models against small scripted
 * model sets and a local hub. The sets decode one second of audio at level 48 to "w200 w201", so a
 * transcription at the end of a test shows that the loaded models work together. Tests that
 * download call publish first, then count requests, progress calls and log lines to tell a fetch
 * from a cache hit. The others write a set into the staging folder and load it directly.
 */
#include "aurelon/asr/canary/CanaryModels.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/canary/CanaryManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/canary/CanaryHub.h"
#include "testing/hub/ModelsFolderTest.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using ::testing::readText;
namespace tc = testing::canary;
using platform::coreml::MLComputeUnits;

// Row 48 is what the models answer to audio that begins at tc::level(48), which is the level
// speech() uses. Tokens 200 and 201 come out as the words w200 and w201.
tc::Script oneLevel() {
    tc::Script script;
    script.rows[48] = {200, 201};
    return script;
}

// 16,000 samples are one second at 16 kHz, well inside a single window, so no seam affects the
// text.
const std::vector<float>& speech() {
    static const auto audio = tc::levelAudio({{16000, tc::level(48)}});
    return audio;
}

// The Canary repository on a local hub with the files of all three precisions; application support
// (and so the models root) is `models`.
class CanaryModelsTest : public ::testing::ModelsFolderTest {
protected:
    CanaryModelsTest() : ModelsFolderTest(Repo::canary1bV2, "voxtil-canary-staging") {}

    void publish() {
        const fs::path repository = staging / "repository";
        // The int4 set brings the preprocessor, projection and vocabulary too; the loop below adds
        // only the encoder and decoder of the other two precisions.
        tc::writeModelSet(repository, oneLevel(), {.precision = "int4"});
        for (const char* precision : {"fp16", "int8"}) {
            tc::writeEncoder(repository, {.precision = precision});
            tc::writeDecoder(repository, {.precision = precision});
        }
        tc::serveOnHub(hub, repository);
    }
};

TEST_F(CanaryModelsTest, EachModelLoadsWithTheComputeUnitsOfItsPrecision) {
    struct Case {
        CanaryPrecision precision;
        MLComputeUnits network;
    };
    // int8 is the odd one out: its encoder and decoder stay on the CPU, while int4 and fp16 may
    // use the Neural Engine.
    const Case cases[] = {{CanaryPrecision::int4, MLComputeUnits::cpuAndNeuralEngine},
                          {CanaryPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
                          {CanaryPrecision::int8, MLComputeUnits::cpuOnly}};
    for (const auto& c : cases) {
        const std::string raw = rawValue(c.precision);
        SCOPED_TRACE(raw);
        const fs::path set = staging / raw;
        tc::writeModelSet(set, oneLevel(), {.precision = raw});
        const auto loaded = CanaryModels::load(set, c.precision);
        // The preprocessor and projection are held to fixed units in each case, whatever the
        // precision.
        EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(loaded.encoder->configuration().computeUnits, c.network);
        EXPECT_EQ(loaded.decoder->configuration().computeUnits, c.network);
        EXPECT_EQ(loaded.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        // The file names show that the precision chose the model itself and not just its compute
        // units.
        EXPECT_EQ(loaded.encoder->url().filename(), tc::encoderName(raw) + ".mlmodelc");
        EXPECT_EQ(loaded.decoder->url().filename(), tc::decoderName(raw) + ".mlmodelc");
        // The log is not cleared between the cases; the count stays at one because the precision
        // is part of the message.
        EXPECT_EQ(logs.count("INFO CanaryModels: Loaded Canary (encoder/decoder: " + raw + ")"), 1u);
        // The prompt may not be empty, and the scripted decoder starts its row after token 13, so
        // this single token is the shortest prompt that works.
        EXPECT_EQ(CanaryManager(loaded, std::vector<std::int32_t>{13}).transcribe(speech()), "w200 w201");
    }
}

TEST_F(CanaryModelsTest, PackagesAreCompiledAndMissingModelsNamed) {
    const fs::path set = staging / "packages";
    // Only the encoder and projection are packages; the preprocessor and decoder stay compiled
    // bundles, so one load takes both routes.
    tc::writeModelSet(set, oneLevel(), {.precision = "fp16", .packages = {"Encoder", "Projection"}});
    ASSERT_TRUE(fs::exists(set / "Encoder.mlpackage"));
    const auto loaded = CanaryModels::load(set, CanaryPrecision::fp16);
    EXPECT_EQ(CanaryManager(loaded, std::vector<std::int32_t>{13}).transcribe(speech()), "w200 w201");
    // The compiled copies are not kept in the folder.
    EXPECT_FALSE(fs::exists(set / "Encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(set / "Projection.mlmodelc"));

    struct Case {
        std::string remove;
        CanaryPrecision precision;
        std::string message;
    };
    const std::string p = "ASR processing failed: Canary model not found: ";
    // load goes through preprocessor, encoder, decoder and projection in that order and stops at
    // the first one missing. The int4 and int8 cases ask the fp16 set for both an encoder and a
    // decoder it does not hold, and the error names the encoder.
    const Case cases[] = {
        {"Encoder.mlpackage", CanaryPrecision::fp16, p + "Encoder"},
        {"Preprocessor.mlmodelc", CanaryPrecision::fp16, p + "Preprocessor"},
        {"Decoder.mlmodelc", CanaryPrecision::fp16, p + "Decoder"},
        {"Projection.mlpackage", CanaryPrecision::fp16, p + "Projection"},
        {"", CanaryPrecision::int4, p + "EncoderInt4"},
        {"", CanaryPrecision::int8, p + "EncoderInt8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The distance of c from the start of the array is its index, giving copy-0 to copy-5.
        // This needs c to be a reference into the array. A fresh copy for each case keeps one
        // removal from showing up in the next.
        const fs::path copy = staging / ("copy-" + std::to_string(&c - cases));
        fs::copy(set, copy, fs::copy_options::recursive);
        if (!c.remove.empty()) fs::remove_all(copy / c.remove);
        try {
            CanaryModels::load(copy, c.precision);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The four models are intact here, so whatever load throws comes from reading the vocabulary.
TEST_F(CanaryModelsTest, AnUnreadableVocabularyFailsTheLoadWithTheTokenizersError) {
    const fs::path set = staging / "vocabulary";
    tc::writeModelSet(set, oneLevel());
    // The temporary stream closes at the end of the statement, so the text is on disk before load
    // reads it. The value 7 is the fault: the keys are fine, but each piece has to be a string.
    std::ofstream(set / "vocab.json", std::ios::trunc) << R"({"0": "<unk>", "1": 7})";
    try {
        CanaryModels::load(set, CanaryPrecision::int4);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR processing failed: Vocabulary is not a JSON object of strings: " +
                      (set / "vocab.json").string());
    }
    // Valid JSON, but an array where an object is needed.
    std::ofstream(set / "vocab.json", std::ios::trunc) << R"(["<unk>", "a"])";
    EXPECT_THROW(CanaryModels::load(set, CanaryPrecision::int4), ASRError);
    fs::remove(set / "vocab.json");
    // A file that is absent is a different kind of error from one with the wrong content:
    // std::system_error instead of ASRError.
    EXPECT_THROW(CanaryModels::load(set, CanaryPrecision::int4), std::system_error);
}

// The steps build on one another: each starts from the folder and the log that the steps before it
// left, so their order matters.
TEST_F(CanaryModelsTest, DownloadFetchesWhatThePrecisionLacks) {
    publish();
    EXPECT_EQ(CanaryModels::defaultFolder(), folder());
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    int progressCalls = 0;
    const DownloadProgressHandler progress = [&](const DownloadProgress&) { ++progressCalls; };

    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4, false, progress, config), folder());
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));
    // Only the requested precision is fetched, although the hub offers all three.
    EXPECT_FALSE(fs::exists(folder() / "EncoderInt8.mlmodelc"));
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(logs.count("INFO CanaryModels: Downloading Canary models (int4) from HuggingFace..."), 1u);
    EXPECT_EQ(logs.count("INFO CanaryModels: Successfully downloaded Canary models"), 1u);

    // Present: no request, no progress.
    hub.clearRequests();
    // Both counters start again from zero, so the checks below see this call alone.
    progressCalls = 0;
    CanaryModels::download(CanaryPrecision::int4, false, progress, config);
    EXPECT_EQ(logs.count("INFO CanaryModels: Canary models already present at: " + folder().string()), 1u);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(progressCalls, 0);

    // The int8 encoder and decoder are missing from an int4 folder.
    CanaryModels::download(CanaryPrecision::int8, false, {}, config);
    // Two is a lower bound, one file each for the encoder and the decoder; a bundle may consist of
    // several files.
    EXPECT_GE(fetched(), 2u);
    EXPECT_EQ(logs.count("Downloading Canary models (int8) from HuggingFace..."), 1u);
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));

    // A bundle still being downloaded is not present.
    const fs::path program = folder() / "DecoderInt4.mlmodelc" / "model.mil";
    // The rename takes away the finished file and leaves one marked as partial, which is how an
    // interrupted download looks.
    fs::rename(program, program.string() + ".partial");
    EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    CanaryModels::download(CanaryPrecision::int4, false, {}, config);
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    // Two over the whole test: the first download and this repair. The call in between that found
    // everything present logged a different line.
    EXPECT_EQ(logs.count("Downloading Canary models (int4) from HuggingFace..."), 2u);

    // Forced: the folder goes and the precision's files come again.
    std::ofstream(folder() / "stale.txt") << "left over";
    hub.clearRequests();
    CanaryModels::download(CanaryPrecision::int4, true, {}, config);
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    // Forcing deletes the whole folder and not just the files of the requested precision, so the
    // int8 models fetched earlier are gone and would have to be downloaded again.
    EXPECT_FALSE(fs::exists(folder() / "EncoderInt8.mlmodelc"));
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));
    // At least one file for each of the five items: preprocessor, encoder, decoder, projection and
    // vocabulary.
    EXPECT_GE(fetched(), 5u);

    // Forced with no folder at all.
    fs::remove_all(folder());
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, true, {}, config), folder());
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::fp16));
}

// The first download fills the folder. downloadAndLoad then asks without force, finds the
// precision complete and goes straight to loading.
TEST_F(CanaryModelsTest, DownloadAndLoadOnACompleteFolderMakesNoRequest) {
    publish();
    CanaryModels::download(CanaryPrecision::int4, false, {}, config);
    hub.clearRequests();
    int progressCalls = 0;
    const auto loaded = CanaryModels::downloadAndLoad(
        CanaryPrecision::int4, [&](const DownloadProgress&) { ++progressCalls; }, config);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(CanaryManager(loaded, std::vector<std::int32_t>{13}).transcribe(speech()), "w200 w201");
}

TEST_F(CanaryModelsTest, ADamagedCacheFailsTheLoadAsItIsWithoutRecovery) {
    publish();
    CanaryModels::download(CanaryPrecision::int4, false, {}, config);
    // Complete by the cache's rules, but not a program the runtime can read.
    const fs::path program = folder() / "DecoderInt4.mlmodelc" / "model.mil";
    // The helper returns the program's text from before the cut, which the forced download at the
    // end has to bring back.
    const std::string text = ::testing::truncateProgram(program);
    const std::string truncated = readText(program);
    // The test rests on this: if the cut file counted as incomplete, the next download would
    // replace it and the load would succeed.
    ASSERT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int4));

    // Loaded once: the runtime's error reaches the caller, the cache stays as it is and nothing is
    // fetched again, online as well as offline.
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        // The mode is set on ModelHub itself and outlasts the loop, so it is switched off again
        // before the forced download, which needs the hub.
        ModelHub::setOfflineMode(offline);
        hub.clearRequests();
        // Both ways in are tried, through the manager and through the models, and each must pass
        // on the runtime's own error type.
        EXPECT_THROW(CanaryManager::load(CanaryPrecision::int4, {}, config), platform::coreml::MLModelError);
        EXPECT_THROW(CanaryModels::downloadAndLoad(CanaryPrecision::int4, {}, config),
                     platform::coreml::MLModelError);
        // The same damaged text after both failures shows that the file was neither deleted nor
        // replaced.
        EXPECT_EQ(readText(program), truncated);
        EXPECT_EQ(requests(), 0u);
    }
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("First load failed"), 0u);

    // A forced download repairs it.
    CanaryModels::download(CanaryPrecision::int4, true, {}, config);
    // Force is what makes the repair possible: without it the folder passes as complete and the
    // damaged file stays.
    EXPECT_EQ(readText(program), text);
    auto manager = CanaryManager::load(CanaryPrecision::int4, {}, config);
    // Without languages, the manager takes the prompt for transcribing English.
    EXPECT_EQ(manager->prompt(), std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                                           CanaryConfig::promptEnTranscribePnc.end()));
    EXPECT_EQ(manager->transcribe(speech()), "w200 w201");
}

TEST_F(CanaryModelsTest, TheManagerChecksTheLanguagePairBeforeDownloading) {
    publish();
    // German to French is refused. No request and no folder afterwards show that the pair is
    // checked before the download begins, so a wrong pair costs no transfer.
    EXPECT_THROW(CanaryManager::load(CanaryPrecision::int4, CanaryLanguage::german, CanaryLanguage::french,
                                     true, {}, config),
                 ASRError);
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(folder()));

    // An accepted pair goes the whole way from an empty cache: it downloads the int8 files, loads
    // them and builds the prompt from the two languages and the flag.
    auto manager = CanaryManager::load(CanaryPrecision::int8, CanaryLanguage::english,
                                       CanaryLanguage::ukrainian, true, {}, config);
    EXPECT_EQ(manager->prompt(),
              CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::ukrainian, true));
    EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));
    EXPECT_EQ(manager->transcribe(speech()), "w200 w201");
}

}  // namespace
}  // namespace aurelon
