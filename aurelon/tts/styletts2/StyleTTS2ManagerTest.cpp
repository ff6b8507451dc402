#include "aurelon/tts/styletts2/StyleTTS2Manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <numeric>
#include <string_view>
#include <thread>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioWAV.h"
#include "aurelon/tts/shared/PhonemeChunker.h"
#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"
#include "aurelon/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "aurelon/tts/styletts2/StyleTTS2TestSupport.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/StopDuringTransfer.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::styletts2;
using platform::coreml::MLComputeUnits;
using styletts2_test::caught;

class StyleTTS2ManagerTest : public styletts2_test::StyleTTS2HubTest {
protected:
    std::unique_ptr<StyleTTS2Manager> ready() {
        auto manager = std::make_unique<StyleTTS2Manager>(models.path(), MLComputeUnits::cpuOnly);
        manager->initialize();
        return manager;
    }
};

TEST_F(StyleTTS2ManagerTest, InitializeFetchesWhatIsMissingOnceAndCleanupReleasesIt) {
    publish();
    publishFrontEnd();
    auto manager = ready();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_GT(downloadsOf("text_encoder_fp16.mlmodelc"), 0u);
    EXPECT_EQ(downloadsOf("bert_fp16_t"), 0u);  // buckets wait for their first use
    EXPECT_TRUE(fs::exists(models.path() / "kokoro" / "us_lexicon_cache.json"));
    for (const char* line :
         {"INFO StyleTTS2Manager: StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first",
          "INFO StyleTTS2ResourceDownloader: Downloading kokoro G2P CoreML assets (g2p-only variant) from "
          "HuggingFace\u2026",
          "INFO StyleTTS2Manager: Loaded Misaki lexicon cache: 3 lower entries, 1 case-sensitive entries",
          "INFO StyleTTS2Manager: StyleTTS2 ready (compute units: cpuOnly)"})
        EXPECT_TRUE(logs.contains(line)) << line;

    hub.clearRequests();
    manager->initialize();
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(manager->store(), nullptr);
    manager->initialize();  // afresh, from the cache alone
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(logs.count("StyleTTS2 default models found in cache at " + repoFolder().string()), 1u);
}

TEST_F(StyleTTS2ManagerTest, DownloadAndCreateWithoutAFolderKeepsEverythingInTheCacheBelowHome) {
    publish();
    publishFrontEnd();
    testing::TemporaryDirectory home{"styletts2-home"};
    testing::ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    const auto manager = StyleTTS2Manager::downloadAndCreate(std::nullopt, MLComputeUnits::cpuOnly);
    ASSERT_TRUE(manager->isAvailable());
    const fs::path root = home.path() / ".cache" / "aurelon" / "Models";
    EXPECT_EQ(manager->store()->repoDir(), root / Repo(Repo::styletts2).folderName());
    EXPECT_TRUE(fs::exists(root / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_TRUE(fs::is_empty(models.path()));  // nothing strays into another folder
    const auto reference = writeReference();
    EXPECT_FALSE(manager->synthesizeText("hello cat", reference, 0.3f, 0.7f, 4).empty());

    // A second manager on the default root finds everything there.
    hub.clearRequests();
    EXPECT_TRUE(StyleTTS2Manager::downloadAndCreate(std::nullopt, MLComputeUnits::cpuOnly)->isAvailable());
    EXPECT_EQ(downloadsOf(), 0u);
}

// Runs on the logging thread for every message while installed: lets a test act at a known point of a
// call in flight (the sinks are plain function pointers).
std::function<void(std::string_view)>& logHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

TEST_F(StyleTTS2ManagerTest, CleanupWaitsForTheSynthesisInFlightThenReleasesEveryModel) {
    publish();
    publishFrontEnd();
    auto manager = ready();
    const auto reference = writeReference();
    const auto expected = manager->synthesizeText("hello cat", reference, 0.3f, 0.7f, 4);
    const auto store = manager->store();

    // Halfway through the next synthesis (the alignment is logged between the duration and decoder
    // stages), another thread asks for a cleanup and is known to be on its way before the call goes on.
    std::atomic<bool> fired{false};
    std::latch started(1);
    std::thread cleaner;
    logHook() = [&](std::string_view message) {
        if (message.find("StyleTTS2 alignment") == std::string_view::npos || fired.exchange(true)) return;
        cleaner = std::thread([&] {
            started.count_down();
            manager->cleanup();
        });
        started.wait();
    };
    AppLogger::Sinks sinks;
    sinks.writeConsole = [](std::string_view) { return true; };
    sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
    sinks.writeSystemLog = [](AppLogger::Level, std::string_view, std::string_view, std::string_view message) {
        if (logHook()) logHook()(message);
    };
    AppLogger::setSinks(sinks);
    std::vector<float> during;
    std::string failure;
    try {
        during = manager->synthesizeText("hello cat", reference, 0.3f, 0.7f, 4);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (cleaner.joinable()) cleaner.join();
    AppLogger::setSinks(AppLogger::defaultSinks());
    logHook() = nullptr;

    ASSERT_TRUE(fired.load());
    EXPECT_EQ(failure, "");  // the request finished on the models it started with
    EXPECT_EQ(during, expected);
    EXPECT_FALSE(manager->isAvailable());
    for (const auto& model : {std::function<void()>([&] { store->textEncoder(); }),
                              std::function<void()>([&] { store->durationPredictor(); }),
                              std::function<void()>([&] { store->decoderUpsample(); })})
        EXPECT_THROW(model(), StyleTTS2Error);
    EXPECT_TRUE(store->loadedBertBuckets().empty());
    EXPECT_TRUE(store->loadedSamplerBuckets().empty());
}

TEST_F(StyleTTS2ManagerTest, AMissingLexiconFallsBackToTheGraphemeModel) {
    publish();
    publishFrontEnd(false);
    const auto direct = caught([&] { StyleTTS2ResourceDownloader::ensureLexiconCache(models.path()); });
    EXPECT_EQ(direct.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_EQ(std::string(direct.what()).rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0), 0u)
        << direct.what();

    auto manager = ready();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(logs.contains("); falling back to G2P-only path"));
    EXPECT_TRUE(manager->phonemizer()->wordToPhonemes().empty());
}

TEST_F(StyleTTS2ManagerTest, AStopDuringTheLexiconFetchIsACancellationNotAFallback) {
    // Read as a failed fetch, a stop would leave a manager that is ready but never has its lexicon.
    publish();
    publishFrontEnd();
    StyleTTS2Manager manager(models.path(), MLComputeUnits::cpuOnly);
    const auto thrown = testing::stopDuringTransfer(hub, "us_lexicon_cache.json",
                                                    [&](std::stop_token stop) { manager.initialize(stop); });
    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(fs::exists(models.path() / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_FALSE(logs.contains("falling back to G2P-only path"));

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.phonemizer()->wordToPhonemes().size(), 3u);
}

TEST_F(StyleTTS2ManagerTest, EveryFormSpeaksTheSameIdsAlike) {
    publish();
    publishFrontEnd();
    auto manager = ready();
    const auto reference = writeReference();
    const std::string phonemes = manager->phonemizer()->phonemize("hello cat");
    EXPECT_EQ(phonemes, "h\u0259l\u02C8o\u028A k\u02C8\u00E6t");
    const auto text = manager->synthesizeText("hello cat", reference, 0.3f, 0.7f, 4);
    EXPECT_EQ(text, manager->synthesizeIpa(phonemes, reference, 0.3f, 0.7f, 4));
    const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
    EXPECT_EQ(text, manager->synthesizeTokens(ids, reference, 0.3f, 0.7f, 4));
    EXPECT_TRUE(manager->store()->loadedBertBuckets().empty());  // short texts need no bucket

    // The mel form: the reference read once, and the audio the scripted set's function of the ids.
    const auto mel = manager->referenceMel(reference);
    EXPECT_NEAR(mel.frames, 12000 / 300 + 1, 1);  // half a second at 24 kHz
    const auto fromMel = manager->synthesizeTokens(ids, mel.mel, mel.frames, 0.3f, 0.7f, 4);
    EXPECT_EQ(fromMel, text);
    double sum = 0;
    for (const float v : mel.mel) sum += v;
    const auto noise = StyleTTS2NoiseSource(4).nextGaussianArray(1280);
    const float refS = static_cast<float>(sum / static_cast<double>(mel.mel.size()));
    const float ref0 = 0.3f * (noise[0] + noise[1024] + refS) + 0.7f * refS;
    const auto expected = ts::expectedAudio(ids, ref0);
    ASSERT_EQ(text.size(), expected.size());
    for (std::size_t k = 0; k < text.size(); k += 97) ASSERT_NEAR(text[k], expected[k], 1e-3) << k;

    // A result written as a WAV file reads back with every sample.
    const auto bytes = AudioWAV::data(text, 24000, true);
    const fs::path wav = published.path() / "result.wav";
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    AudioConverter converter(24000.0);
    EXPECT_EQ(converter.resampleAudioFile(wav).size(), text.size());
}

TEST_F(StyleTTS2ManagerTest, LongTextIsSpokenChunkByChunkWithOneReferenceAndOneSeed) {
    publish();
    publishFrontEnd();
    auto manager = ready();
    const auto reference = writeReference();
    std::string text;
    for (int k = 0; k < 100; ++k) text += "hello ";
    const std::string phonemes = manager->phonemizer()->phonemize(text);
    ASSERT_GE(phonemes.size(), 600u);
    const auto chunks = StyleTTS2Manager::chunkPhonemes(phonemes);
    ASSERT_GE(chunks.size(), 3u);

    const std::size_t readsBefore = manager->referenceReads();
    const auto joined = manager->synthesizeText(text, reference, 0.3f, 0.7f, 11);
    EXPECT_EQ(manager->referenceReads(), readsBefore + 1);
    std::vector<float> expected;
    for (const auto& chunk : chunks) {
        const auto part = manager->synthesizeIpa(chunk, reference, 0.3f, 0.7f, 11);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(manager->store()->loadedBertBuckets(), std::vector<int>{256});
}

TEST_F(StyleTTS2ManagerTest, NothingOfTheSymbolTableToSpeakMakesNoSound) {
    publish();
    publishFrontEnd();
    auto manager = ready();
    const auto reference = writeReference();
    // Blank text phonemizes to nothing, and symbols outside the table encode to nothing: the pad
    // alone would still come out of the models as a burst of sound.
    const std::vector<std::function<void()>> silent{
        [&] { manager->synthesizeText("", reference); }, [&] { manager->synthesizeText(" \n\t", reference); },
        [&] { manager->synthesizeIpa("", reference); },
        [&] { manager->synthesizeIpa("\u4F60\u597D", reference); },
        [&] { manager->synthesizeIpa("\U0001F600", reference); }};
    for (const auto& run : silent) {
        const auto error = caught(run);
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
        EXPECT_STREQ(error.what(), "StyleTTS2 phonemization failed: no speakable phonemes in input");
    }

    // Mixed text whose run of another script, passed on as written, fills a chunk by itself: that
    // chunk is left out, and the others are spoken as they would be alone.
    std::string foreign;
    for (int k = 0; k < 300; ++k) foreign += "\u4F60";
    const std::string text = "hello " + foreign + " cat";
    const auto chunks = StyleTTS2Manager::chunkPhonemes(manager->phonemizer()->phonemize(text));
    ASSERT_EQ(chunks.size(), 3u);
    ASSERT_EQ(StyleTTS2TextCleaner::encode(chunks[1], true).size(), 1u);
    std::vector<float> expected;
    for (const std::size_t k : {0u, 2u}) {
        const auto part = manager->synthesizeIpa(chunks[k], reference, 0.3f, 0.7f, 5);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(manager->synthesizeText(text, reference, 0.3f, 0.7f, 5), expected);
}

TEST_F(StyleTTS2ManagerTest, ChunksCountScalarsSoEveryChunkFitsTheLargestBucket) {
    // "n̩" is one character of two scalars, and two ids.
    std::string marked;
    for (int k = 0; k < 300; ++k) marked += "n\u0329";
    const auto chunks = StyleTTS2Manager::chunkPhonemes(marked);
    ASSERT_GE(chunks.size(), 3u);
    std::string rejoined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(StyleTTS2TextCleaner::encode(chunk, true).size(), 256u);
        rejoined += chunk;
    }
    EXPECT_EQ(rejoined, marked);
    // Strings of one scalar per character are cut as before.
    std::string plain;
    for (int k = 0; k < 90; ++k) plain += "k\u00E6t, ";
    EXPECT_EQ(StyleTTS2Manager::chunkPhonemes(plain), PhonemeChunker::chunk(plain, 255));
}

TEST_F(StyleTTS2ManagerTest, BadInputsFailBeforeTheModels) {
    StyleTTS2Manager idle(models.path(), MLComputeUnits::cpuOnly);
    const std::vector<std::int32_t> ids{1, 2};
    const std::vector<float> mel(80, 0.0f);
    for (const auto& run : std::vector<std::function<void()>>{
             [&] { idle.synthesizeText("hello", "x.wav"); }, [&] { idle.synthesizeIpa("h", "x.wav"); },
             [&] { idle.synthesizeTokens(ids, "x.wav"); }, [&] { idle.synthesizeTokens(ids, mel, 1); },
             [&] { idle.referenceMel("x.wav"); }}) {
        const auto error = caught(run);
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::notInitialized);
        EXPECT_STREQ(error.what(), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    }

    publish();
    publishFrontEnd();
    auto manager = ready();
    const auto missing = caught([&] { manager->synthesizeIpa("h", published.path() / "absent.wav"); });
    EXPECT_EQ(missing.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio);
    EXPECT_EQ(std::string(missing.what()).rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u);
    const fs::path garbage = published.path() / "garbage.wav";
    std::ofstream(garbage) << "not audio at all";
    EXPECT_EQ(caught([&] { manager->synthesizeTokens(ids, garbage); }).kind(),
              StyleTTS2Error::Kind::unsupportedReferenceAudio);
    // A well-formed recording without a sample has no voice in it: refused by every form that reads
    // one, while its mel alone (the padding's one frame) is still there for the asking.
    const fs::path silent = writeReference("empty.wav", 0.0);
    for (const auto& run : std::vector<std::function<void()>>{
             [&] { manager->synthesizeIpa("h", silent); }, [&] { manager->synthesizeTokens(ids, silent); }}) {
        const auto empty = caught(run);
        EXPECT_EQ(empty.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio);
        EXPECT_STREQ(empty.what(),
                     "StyleTTS2 reference audio could not be loaded: reference audio at empty.wav yielded 0 "
                     "mel frames");
    }
    EXPECT_EQ(manager->referenceMel(silent).frames, 1);

    // 300 symbols are 301 ids: refused before the reference is read or a bucket is fetched.
    const std::size_t reads = manager->referenceReads();
    const auto long_ =
        caught([&] { manager->synthesizeIpa(std::string(300, 'a'), published.path() / "absent.wav"); });
    EXPECT_EQ(long_.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(long_.tokenCount(), 301);
    EXPECT_EQ(manager->referenceReads(), reads);
    EXPECT_TRUE(manager->store()->loadedBertBuckets().empty());
}

TEST_F(StyleTTS2ManagerTest, AFailedInitializeLeavesItUnavailableAndTheNextStartsAfresh) {
    publish({.skip = {"decoder_pre_fp16.mlmodelc"}});
    publishFrontEnd();
    StyleTTS2Manager manager(models.path(), MLComputeUnits::cpuOnly);
    // The hub lacks the bundle too: the fetch cannot complete the set.
    const auto error = caught([&] { manager.initialize(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_NE(std::string(error.what()).find("decoder_pre_fp16.mlmodelc"), std::string::npos) << error.what();
    EXPECT_FALSE(manager.isAvailable());

    publish();
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

}  // namespace
}  // namespace aurelon
