/*
 * Checks loading, downloading and cache recovery of model sets against a local hub and temporary
 * folders. Tests that need the hub call publish first, then look at three things: the files in the
 * cache folder, the requests that reached the hub and the captured log lines. transcribed closes
 * the loop by running a loaded set on a short piece of audio, which shows that the models work
 * together and not merely that they loaded. The offline tests flip a switch on ModelHub and have
 * to flip it back themselves.
 */
#include "aurelon/asr/sensevoice/SenseVoiceModels.h"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/sensevoice/SenseVoiceManager.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/hub/ModelsFolderTest.h"
#include "testing/sensevoice/SenseVoiceHub.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using ::testing::readText;
namespace ts = testing::sensevoice;
using platform::coreml::MLComputeUnits;

// Four frames of level row 16: the word "w56".
const std::vector<float>& speech() {
    // 640 samples at one level. The four equal frames collapse to one word.
    static const auto audio = ts::levelAudio({{4 * 160, ts::level(16)}});
    return audio;
}

// Uses query ids 0 and 15 and a manager that lives only for this call; the set itself stays with
// the caller.
std::string transcribed(const SenseVoiceModels& models) {
    return SenseVoiceManager(models, 0, 15).transcribe(speech());
}

// The SenseVoice repository on a local hub with the encoders of all three precisions; application
// support (and so the models root) is `models`.
class SenseVoiceModelsTest : public ::testing::ModelsFolderTest {
protected:
    SenseVoiceModelsTest() : ModelsFolderTest(Repo::senseVoiceSmall, "voxtil-sensevoice-staging") {}

    // The first call writes the preprocessor, the vocabulary and the fp16 encoder, and the next
    // two add their encoders to the same folder. Serving comes last, when the repository is
    // complete.
    void publish() {
        const fs::path repository = staging / "repository";
        ts::writeModelSet(repository);
        ts::writeEncoder(repository, {.precision = "int8"});
        ts::writeEncoder(repository, {.precision = "fp32"});
        ts::serveOnHub(hub, repository);
    }
};

TEST_F(SenseVoiceModelsTest, LoadsEachPrecisionWithItsComputeUnitsAndEitherVocabularyForm) {
    struct Case {
        SenseVoiceEncoderPrecision precision;
        MLComputeUnits encoderUnits;
        ts::VocabularyForm form;
    };
    // The int8 case is the one with the vocabulary as an array. The form must make no difference:
    // each case ends with 160 pieces and the same word.
    const Case cases[] = {
        {SenseVoiceEncoderPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine, ts::VocabularyForm::object},
        {SenseVoiceEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine, ts::VocabularyForm::array},
        {SenseVoiceEncoderPrecision::fp32, MLComputeUnits::all, ts::VocabularyForm::object},
    };
    for (const auto& c : cases) {
        const std::string raw = rawValue(c.precision);
        SCOPED_TRACE(raw);
        const fs::path set = staging / raw;
        ts::writeModelSet(set, {.precision = raw}, ts::defaultPieces(), c.form);
        const auto loaded = SenseVoiceModels::load(set, c.precision);
        EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(loaded.encoder->configuration().computeUnits, c.encoderUnits);
        EXPECT_EQ(loaded.encoder->url().filename(), ts::encoderName(raw) + ".mlmodelc");
        EXPECT_EQ(loaded.vocabulary.size(), 160u);
        // The precision is part of the message, so the count is 1 in each round although the log
        // keeps growing.
        EXPECT_EQ(logs.count("INFO SenseVoiceModels: Loaded SenseVoice (encoder: " + raw + ", vocab: 160)"),
                  1u);
        EXPECT_EQ(transcribed(loaded), "w56");
    }
    EXPECT_EQ(senseVoiceEncoderPrecision("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(senseVoiceEncoderPrecision("int8"), SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(senseVoiceEncoderPrecision("fp16"), SenseVoiceEncoderPrecision::fp16);
    // Precision names are matched with their case, and an unknown name gives nothing instead of a
    // default.
    EXPECT_EQ(senseVoiceEncoderPrecision("FP32"), std::nullopt);
    EXPECT_EQ(senseVoiceEncoderPrecision("int4"), std::nullopt);
    // 100 fits the smallest bucket, 600 lies between 512 and 1024 and goes up, and 2000 is beyond
    // the last bucket and gets that one.
    EXPECT_EQ(SenseVoiceConfig::pickBucket(100), 128);
    EXPECT_EQ(SenseVoiceConfig::pickBucket(600), 1024);
    EXPECT_EQ(SenseVoiceConfig::pickBucket(2000), 1800);
}

TEST_F(SenseVoiceModelsTest, AnEncoderGivenAsAPackageLoadsButIsNoCompleteSet) {
    const fs::path set = staging / "packages";
    ts::writeModelSet(set, {.precision = "int8", .packages = {"SenseVoiceSmall_int8"}});
    ASSERT_TRUE(fs::exists(set / "SenseVoiceSmall_int8.mlpackage"));
    EXPECT_EQ(transcribed(SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::int8)), "w56");
    // Compiling the package leaves no bundle in the folder, so the set still counts as incomplete
    // after a successful load.
    EXPECT_FALSE(fs::exists(set / "SenseVoiceSmall_int8.mlmodelc"));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(set, SenseVoiceEncoderPrecision::int8));

    struct Case {
        std::string remove;
        SenseVoiceEncoderPrecision precision;
        std::string name;
    };
    // The set holds an int8 encoder only, so the fp16 and fp32 cases fail with nothing removed,
    // and the error names the encoder that was asked for.
    const Case cases[] = {
        {"SenseVoicePreprocessor.mlmodelc", SenseVoiceEncoderPrecision::int8, "SenseVoicePreprocessor"},
        {"SenseVoiceSmall_int8.mlpackage", SenseVoiceEncoderPrecision::int8, "SenseVoiceSmall_int8"},
        {"", SenseVoiceEncoderPrecision::fp16, "SenseVoiceSmall"},
        {"", SenseVoiceEncoderPrecision::fp32, "SenseVoiceSmall_fp32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index, 0 to 3. Each case gets its own copy and the original set stays whole for the next
        // one.
        const fs::path copy = staging / ("copy-" + std::to_string(&c - cases));
        fs::copy(set, copy, fs::copy_options::recursive);
        // Without the check, an empty name would join to the copy's own folder and remove_all
        // would delete all of it.
        if (!c.remove.empty()) fs::remove_all(copy / c.remove);
        try {
            SenseVoiceModels::load(copy, c.precision);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), "ASR processing failed: SenseVoice model not found: " + c.name);
        }
    }

    // An array with an element that is not a string, a value that is neither array nor object, and
    // text that is not JSON share one message. Both models are intact here, so load gets as far as
    // the vocabulary.
    for (const char* text : {"[\"a\", 2]", "3.5", "not json"}) {
        SCOPED_TRACE(text);
        std::ofstream(set / "vocab.json", std::ios::trunc) << text;
        try {
            SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::int8);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
        }
    }
    fs::remove(set / "vocab.json");
    // A vocabulary that cannot be opened is a different error type from one that cannot be parsed,
    // so a handler for ASRError alone would miss it.
    EXPECT_THROW(SenseVoiceModels::load(set, SenseVoiceEncoderPrecision::int8), std::system_error);
}

TEST_F(SenseVoiceModelsTest, DownloadFetchesWhatThePrecisionLacks) {
    publish();
    EXPECT_EQ(SenseVoiceModels::defaultFolder(), folder());
    int progressCalls = 0;
    const DownloadProgressHandler progress = [&](const DownloadProgress&) { ++progressCalls; };
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, false, progress, config),
              folder());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::int8));
    // The hub offers all three encoders, and only the requested one may be fetched.
    EXPECT_FALSE(fs::exists(folder() / "SenseVoiceSmall_fp32.mlmodelc"));
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(logs.count("INFO SenseVoiceModels: Downloading SenseVoice models from HuggingFace..."), 1u);
    EXPECT_EQ(logs.count("INFO SenseVoiceModels: Successfully downloaded SenseVoice models"), 1u);

    // Both counters are reset so that the zeros below speak of the second download alone.
    hub.clearRequests();
    progressCalls = 0;
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, false, progress, config);
    EXPECT_EQ(logs.count("INFO SenseVoiceModels: SenseVoice models already present at: " + folder().string()),
              1u);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(progressCalls, 0);

    // The int8 encoder is missing from an fp16 folder.
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, false, {}, config);
    // The preprocessor and the vocabulary are already there from fp16; only the int8 encoder has
    // to come.
    EXPECT_GE(fetched(), 1u);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::int8));

    // An encoder still being downloaded is not present.
    const fs::path program = folder() / "SenseVoiceSmall.mlmodelc" / "model.mil";
    // Imitates an interrupted download: the bundle's folder exists, but one of its files still has
    // the temporary name.
    fs::rename(program, program.string() + ".partial");
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, false, {}, config);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));
    // Three downloads so far: fp16, int8 and the repaired fp16. The call that found everything
    // present logged another message.
    EXPECT_EQ(logs.count("Downloading SenseVoice models from HuggingFace..."), 3u);

    // A file the repository does not have; it can only vanish if the whole folder is deleted.
    std::ofstream(folder() / "stale.txt") << "left over";
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32, true, {}, config);
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    // Forcing one precision also removes the encoders of the others, which must then be downloaded
    // again when needed.
    EXPECT_FALSE(fs::exists(folder() / "SenseVoiceSmall.mlmodelc"));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp32));

    // Forcing has to work as well when there is no folder to delete.
    fs::remove_all(folder());
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, true, {}, config), folder());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::int8));
}

TEST_F(SenseVoiceModelsTest, TheManagerLoadsOnFirstUseWithTheDefaultQueryIds) {
    publish();
    auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16, {}, config);
    EXPECT_GT(fetched(), 0u);
    EXPECT_EQ(manager->language(), 0);
    EXPECT_EQ(manager->textNorm(), 15);
    const auto result = manager->transcribeDetailed(speech());
    // Language query 0 and text normalisation 15 come back as the tags they name.
    EXPECT_EQ(result.tags, (std::vector<std::string>{"zh", "HAPPY", "Speech", "withitn"}));
    EXPECT_EQ(result.text, "w56");

    hub.clearRequests();
    int progressCalls = 0;
    // The manager's load has filled the cache, so a second load must not touch the hub or report
    // progress.
    const auto loaded = SenseVoiceModels::downloadAndLoad(
        SenseVoiceEncoderPrecision::fp16, [&](const DownloadProgress&) { ++progressCalls; }, config);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(transcribed(loaded), "w56");
}

TEST_F(SenseVoiceModelsTest, ADamagedCacheIsDownloadedAgainOnceAndKeptOffline) {
    publish();
    SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, false, {}, config);
    const fs::path program = folder() / "SenseVoiceSmall.mlmodelc" / "model.mil";
    // Keeps the program's full text, against which the file is compared after the recovery.
    const std::string text = ::testing::truncateProgram(program);
    const std::string truncated = readText(program);
    // The damaged file is still in its place under its final name, so the set counts as complete;
    // the damage shows only when the model is loaded.
    ASSERT_TRUE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::fp16));

    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    // Offline, the loading error itself must come out and the damaged file must stay, since
    // nothing could be fetched to replace it.
    EXPECT_THROW(SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16, {}, config),
                 platform::coreml::MLModelError);
    EXPECT_EQ(readText(program), truncated);
    EXPECT_EQ(fetched(), 0u);
    // Recovery needs the hub, so the switch goes back before the next load.
    ModelHub::setOfflineMode(false);

    auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16, {}, config);
    EXPECT_EQ(readText(program), text);
    // One message for the two loads together, so the recovery ran a single time.
    EXPECT_EQ(logs.count("First load failed"), 1u);
    EXPECT_EQ(manager->transcribe(speech()), "w56");
}

TEST_F(SenseVoiceModelsTest, OfflineWithNothingCachedFailsWithoutARequest) {
    publish();
    ModelHub::setOfflineMode(true);
    // EXPECT_THROW lets the test go on after a mismatch. With ASSERT_THROW a failure would return
    // at once and leave offline mode on.
    EXPECT_THROW(SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8, {}, config),
                 DownloadError);
    ModelHub::setOfflineMode(false);
    // Looks at requests of any kind, so even a listing of the repository would fail the test.
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder(), SenseVoiceEncoderPrecision::int8));
}

}  // namespace
}  // namespace aurelon
