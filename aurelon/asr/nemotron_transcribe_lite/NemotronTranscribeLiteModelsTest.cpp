/*
 * Exercises loading and downloading against small model sets written to a staging folder, either
 * read from there directly or served through a test hub. The scripted CTC head makes the
 * transcript predictable, so a loaded set is proved by transcribing a tone and comparing words.
 * Failures are told apart by exact message or exception type, while logs and request counts show
 * which steps ran. Tests that switch the hub to offline mode switch it back themselves.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteModels.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/hub/ModelsFolderTest.h"
#include "testing/nemotron_lite/NemotronLiteHub.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using ::testing::readText;
namespace tl = testing::nemotron_lite;
using platform::coreml::MLComputeUnits;

void writeText(const fs::path& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a test reads it. Inserting a std::string writes its full length, zero bytes
    // included, which the binary table cases rely on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns a fixed text when nothing is thrown, so an action that wrongly succeeds shows up as a
// message mismatch.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A second of a tone: enough for a few words of the script below.
std::vector<float> tone() {
    std::vector<float> samples(16000);
    // At 0.05 radians per sample and 16000 samples a second this is a sine of about 127 Hz with a
    // peak of 0.3.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

// Steps 4 and 5 say "w300", step 10 "w301".
tl::ModelSetOptions scripted() {
    std::vector<std::int32_t> script(1200, tl::kBlank);
    // The same id on two neighbouring steps must come out as a single word, so this pair covers
    // the merging of repeats.
    script[4] = script[5] = 300;
    script[10] = 301;
    return {.ctc = tl::CtcMode::script, .script = script};
}

// The times follow from the script at 0.04 seconds per step: step 4 gives 0.16 and step 10 gives
// 0.4. The repeat at step 5 adds no word and does not move the start.
const std::vector<NemotronTranscribeLiteWord> expectedWords{{"w300", 0.16, std::nullopt},
                                                            {"w301", 0.4, std::nullopt}};

class NemotronTranscribeLiteModelsTest : public ::testing::ModelsFolderTest {
protected:
    NemotronTranscribeLiteModelsTest()
        : ModelsFolderTest(Repo::nemotron35TranscribeLite, "voxtil-lite-staging") {}

    // Kept out of the constructor because some tests load straight from the staging folder and
    // need nothing on the hub.
    void publish() {
        tl::writeModelSet(staging / "repository", scripted());
        tl::serveOnHub(hub, staging / "repository");
    }
};

TEST_F(NemotronTranscribeLiteModelsTest, LoadsTheLayoutWithItsComputeUnitsAndLogsIt) {
    tl::writeModelSet(staging / "set", scripted());
    // Uses a value other than downloadAndLoad's default, so that computeUnits getting lost on the
    // way to either model would be noticed.
    const auto loaded = NemotronTranscribeLiteModels::load(staging / "set", MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.ctcHead->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.vocabulary.size(), 23862u);
    // Exact float equality is intended: the tables are copied bit by bit, so no rounding can creep
    // in.
    EXPECT_EQ(loaded.melWindow, tl::melWindow());
    EXPECT_EQ(loaded.melFilterbank, tl::melFilterbank());
    EXPECT_EQ(
        logs.count("INFO NemotronTranscribeLiteModels: Loaded Nemotron 3.5 Transcribe Lite (vocab 23862)"),
        1u);
    // Field checks alone would not show that the parts work together; a transcript needs both
    // models, the vocabulary and the mel tables.
    NemotronTranscribeLiteManager manager(loaded);
    EXPECT_EQ(manager.transcribe(tone()).words, expectedWords);
}

TEST_F(NemotronTranscribeLiteModelsTest, PackagesAreCompiledAndNotKept) {
    tl::ModelSetOptions options = scripted();
    // Names are given without an extension; these two models are then written as packages that
    // have to be compiled during the load.
    options.packages = {"lite_encoder_w48", "lite_ctc_head_w48"};
    tl::writeModelSet(staging / "set", options);
    const auto loaded = NemotronTranscribeLiteModels::load(staging / "set", MLComputeUnits::all);
    // The load must leave the caller's folder as it was, with no compiled model placed beside the
    // package.
    EXPECT_FALSE(fs::exists(staging / "set" / "coreml" / "lite_encoder_w48.mlmodelc"));
    EXPECT_FALSE(fs::exists(staging / "set" / "coreml" / "lite_ctc_head_w48.mlmodelc"));
    NemotronTranscribeLiteManager manager(loaded);
    EXPECT_EQ(manager.transcribe(tone()).words, expectedWords);
}

// Each case spoils a fresh copy of a sound set; the first failing step of the load reports.
TEST_F(NemotronTranscribeLiteModelsTest, EachBrokenFileFailsWithItsMessageInOrder) {
    tl::writeModelSet(staging / "sound", scripted());
    const std::string p = "ASR processing failed: ";
    // Resizing either cuts the list or pads it with "x", so the result has exactly the requested
    // count and stays a valid array of strings. Only the size check can then refuse it.
    auto pieces = [](std::size_t count) {
        auto v = tl::defaultVocabulary();
        v.resize(count, "x");
        return tl::vocabularyJson(v);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"no encoder", [](const fs::path& f) { fs::remove_all(f / "coreml" / "lite_encoder_w48.mlmodelc"); },
         p + "Nemotron 3.5 Transcribe Lite model not found: coreml/lite_encoder_w48.mlmodelc"},
        {"no CTC head",
         [](const fs::path& f) { fs::remove_all(f / "coreml" / "lite_ctc_head_w48.mlmodelc"); },
         p + "Nemotron 3.5 Transcribe Lite model not found: coreml/lite_ctc_head_w48.mlmodelc"},
        {"vocabulary object",
         [](const fs::path& f) { writeText(f / "assets" / "vocab.json", R"({"0": "a"})"); },
         p + "Failed to parse vocab.json (expected a JSON array)"},
        {"vocabulary with a number",
         [](const fs::path& f) { writeText(f / "assets" / "vocab.json", R"(["a", 7])"); },
         p + "Failed to parse vocab.json (expected a JSON array)"},
        {"1,602-byte window",
         [](const fs::path& f) { writeText(f / "assets" / "mel_window.bin", std::string(1602, '\0')); },
         p + "mel_window.bin is not a float32 table"},
        {"odd filter bank",
         [](const fs::path& f) { writeText(f / "assets" / "mel_filterbank.bin", std::string(7, '\0')); },
         p + "mel_filterbank.bin is not a float32 table"},
        {"empty window", [](const fs::path& f) { writeText(f / "assets" / "mel_window.bin", ""); },
         p + "Unexpected mel table sizes: window 0, filterbank 32896"},
        {"short filter bank",
         [](const fs::path& f) {
             // 32895 floats take 131580 bytes, a multiple of 4, so the byte check passes and the
             // count check has to find the one missing value.
             writeText(f / "assets" / "mel_filterbank.bin", std::string(4 * 32895, '\0'));
         },
         p + "Unexpected mel table sizes: window 400, filterbank 32895"},
        {"23,861 pieces", [&](const fs::path& f) { writeText(f / "assets" / "vocab.json", pieces(23861)); },
         p + "Unexpected vocabulary size 23861, expected 23862"},
        {"both wrong",
         [&](const fs::path& f) {
             // With one piece too many and an empty window, the mel message must win, which pins
             // the order of the two size checks.
             writeText(f / "assets" / "vocab.json", pieces(23863));
             writeText(f / "assets" / "mel_window.bin", "");
         },
         p + "Unexpected mel table sizes: window 0, filterbank 32896"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from pointer arithmetic on the array, so the loop variable has to stay a
        // reference; with a copy, the subtraction would be meaningless.
        const fs::path copy = staging / ("copy-" + std::to_string(&c - cases));
        fs::copy(staging / "sound", copy, fs::copy_options::recursive);
        c.spoil(copy);
        // Cleared per case, so the check below sees only what this load wrote.
        logs.clear();
        EXPECT_EQ(messageOf([&] { NemotronTranscribeLiteModels::load(copy, MLComputeUnits::all); }),
                  c.message);
        // The success line is written after the last size check, so no failed load may produce it.
        EXPECT_FALSE(logs.contains("Loaded Nemotron 3.5 Transcribe Lite"));
    }

    // File errors pass through as they are.
    const fs::path copy = staging / "files";
    // One copy serves all the checks below, and the damage adds up from one to the next.
    fs::copy(staging / "sound", copy, fs::copy_options::recursive);
    writeText(copy / "assets" / "vocab.json", "[\"a\", ");
    EXPECT_THROW(NemotronTranscribeLiteModels::load(copy, MLComputeUnits::all), nlohmann::json::parse_error);
    // Nesting past any vocabulary's depth is refused as malformed text, before it is built.
    writeText(copy / "assets" / "vocab.json",
              "[" + std::string(100'000, '[') + std::string(100'000, ']') + "]");
    EXPECT_THROW(NemotronTranscribeLiteModels::load(copy, MLComputeUnits::all), nlohmann::json::parse_error);
    fs::remove(copy / "assets" / "vocab.json");
    EXPECT_THROW(NemotronTranscribeLiteModels::load(copy, MLComputeUnits::all), fs::filesystem_error);
    // The vocabulary is still missing at this point, so getting the model error rather than the
    // file error also shows that the encoder is loaded before the vocabulary is read.
    writeText(copy / "coreml" / "lite_encoder_w48.mlmodelc" / "model.mil", "program(1.3)\n{");
    EXPECT_THROW(NemotronTranscribeLiteModels::load(copy, MLComputeUnits::all),
                 platform::coreml::MLModelError);
}

TEST_F(NemotronTranscribeLiteModelsTest, AnUnsupportedSystemIsRefusedBeforeAnyFileOrRequest) {
    // The hub has a complete set to offer, so the absence of requests at the end comes from the
    // refusal and not from an empty hub.
    publish();
    const auto unsupported = [] { return false; };
    const std::string message = "Nemotron 3.5 Transcribe Lite needs macOS 15 / iOS 18 or newer";
    EXPECT_EQ(messageOf([&] {
                  // This folder is never created; if the load looked for files first, the message
                  // would name a missing model instead.
                  NemotronTranscribeLiteModels::load(staging / "none", MLComputeUnits::all, unsupported);
              }),
              message);
    EXPECT_EQ(messageOf([&] {
                  NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all, {}, config, {},
                                                                unsupported);
              }),
              message);
    EXPECT_EQ(messageOf([&] {
                  NemotronTranscribeLiteManager::load(MLComputeUnits::all, {}, config, {}, unsupported);
              }),
              message);
    // messageOf drops the exception's type, so the kind is checked separately. A load that did not
    // throw would pass this block unnoticed, but the first expectation above already covers that.
    try {
        NemotronTranscribeLiteModels::load(staging / "none", MLComputeUnits::all, unsupported);
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::unsupportedPlatform);
    }
    EXPECT_EQ(hub.requests().size(), 0u);
    // The refusal must also come before the cache folder is created.
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(NemotronTranscribeLiteModels::systemSupported());
}

TEST_F(NemotronTranscribeLiteModelsTest, DownloadsIntoTheModelsRootAndLoadsWithoutFurtherRequests) {
    publish();
    // The fixture and the code under test work out the cache path separately; the later checks on
    // folder() mean something only if the two agree.
    EXPECT_EQ(NemotronTranscribeLiteModels::defaultFolder(), folder());
    int progressCalls = 0;
    auto manager = NemotronTranscribeLiteManager::load(
        MLComputeUnits::cpuAndGPU, [&](const DownloadProgress&) { ++progressCalls; }, config);
    EXPECT_GT(progressCalls, 0);
    for (const auto& name : ModelNames::NemotronTranscribeLite::requiredModels())
        EXPECT_TRUE(fs::exists(folder() / name)) << name;
    EXPECT_EQ(manager->models().encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(manager->transcribe(tone()).words, expectedWords);

    // Forgets the requests of the first download, so the zero below speaks for the second load
    // alone: a complete cache is used without asking the hub anything.
    hub.clearRequests();
    const auto again = NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all, {}, config);
    EXPECT_EQ(hub.requests().size(), 0u);
    EXPECT_EQ(again.vocabulary.size(), 23862u);
}

TEST_F(NemotronTranscribeLiteModelsTest, ADamagedCacheIsDownloadedAgainOnceAndKeptOffline) {
    publish();
    NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all, {}, config);
    const fs::path window = folder() / "assets" / "mel_window.bin";
    const std::string bytes = readText(window);
    // The sound window has 400 floats, or 1600 bytes; two more make 1602, which is no multiple of
    // 4. The file still exists, so the damage shows only when the load parses it.
    writeText(window, bytes + "xx");

    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    EXPECT_EQ(
        messageOf([&] { NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all, {}, config); }),
        "ASR processing failed: mel_window.bin is not a float32 table");
    // The damaged file must survive, since offline there is nothing to replace it with.
    EXPECT_EQ(readText(window).size(), 1602u);
    EXPECT_EQ(fetched(), 0u);
    EXPECT_EQ(logs.count("Offline mode: load failed and re-download blocked."), 1u);
    // The mode is set through a static call and outlives this test's objects, so it has to be
    // reset here for the repair below and for later tests.
    ModelHub::setOfflineMode(false);

    const auto loaded = NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all, {}, config);
    EXPECT_EQ(readText(window), bytes);
    // The logs were not cleared in between, so a count of one also shows that the offline attempt
    // did not write this line.
    EXPECT_EQ(logs.count("First load failed"), 1u);
    EXPECT_GT(fetched(), 0u);
    EXPECT_EQ(NemotronTranscribeLiteManager(loaded).transcribe(tone()).words, expectedWords);
}

TEST_F(NemotronTranscribeLiteModelsTest, OfflineWithNothingCachedFailsWithoutARequest) {
    publish();
    ModelHub::setOfflineMode(true);
    // The failure must come from the download step; reaching the load with an empty cache would
    // give an ASRError about a missing model.
    EXPECT_THROW(NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all, {}, config),
                 DownloadError);
    ModelHub::setOfflineMode(false);
    // Publishing makes no requests of its own, so the count needs no clearing first.
    EXPECT_EQ(hub.requests().size(), 0u);
}

}  // namespace
}  // namespace aurelon
