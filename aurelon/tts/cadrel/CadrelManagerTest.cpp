#include "aurelon/tts/cadrel/CadrelManager.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "aurelon/tts/cadrel/CadrelModelStore.h"
#include "aurelon/tts/cadrel/CadrelSymbols.h"
#include "aurelon/tts/cadrel/CadrelSynthesizer.h"
#include "aurelon/tts/cadrel/CadrelTestSupport.h"
#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tc = testing::cadrel;
using cadrel_test::caught;
using platform::coreml::MLComputeUnits;
using K = CadrelError::Kind;

// "b" (id 44) lasts one frame, "?" three: long chunks stay within the smaller buckets.
const std::string kQuestion = std::string(199, 'b') + "?";

class CadrelManagerTest : public cadrel_test::CadrelHubTest {
protected:
    std::unique_ptr<CadrelManager> ready(CadrelVariant variant = CadrelVariant::micro,
                                         float noiseScale = 0.667f, float speed = 1.0f) {
        auto manager = std::make_unique<CadrelManager>(variant, models.path(), MLComputeUnits::cpuOnly,
                                                       noiseScale, speed);
        manager->initialize();
        return manager;
    }
    // What the synthesizer alone makes of one chunk.
    static std::vector<float> chunkAudio(const CadrelManager& manager, const std::string& chunk,
                                         std::uint64_t seed) {
        const CadrelSynthesizer synthesizer(manager.store(), manager.variant());
        return synthesizer.synthesize(CadrelSymbols::intersperse(CadrelSymbols::sequence(chunk)),
                                      manager.noiseScale(), manager.speed(), seed);
    }
    static std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
        std::vector<float> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    }
};

TEST_F(CadrelManagerTest, InitializeFetchesTheVariantAndTheFrontEndThenSpeaksTextAndPhonemes) {
    publish(CadrelVariant::micro);
    publishFrontEnd();
    auto manager =
        CadrelManager::downloadAndCreate(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_EQ(manager->noiseScale(), 0.667f);
    EXPECT_EQ(manager->speed(), 1.0f);
    EXPECT_EQ(CadrelManager::sampleRate, 24000);
    EXPECT_TRUE(
        logs.contains("INFO CadrelManager: Cadrel micro ready \u2014 lexicon 3 entries, compute cpuOnly"));
    EXPECT_GT(downloadsOf("us_lexicon_cache.json"), 0u);
    EXPECT_TRUE(manager->store()->loadedBuckets().empty());  // buckets wait for their first chunk

    const std::string phonemes = manager->phonemizer()->phonemize("hello cat");
    EXPECT_EQ(phonemes, "h\u0259l\u02C8o\u028A k\u02C8\u00E6t");
    const auto text = manager->synthesizeText("hello cat", 9);
    EXPECT_EQ(text, manager->synthesizeIpa(phonemes, 9));
    EXPECT_EQ(text, chunkAudio(*manager, phonemes, 9));

    // Nothing speakable.
    for (const char* blank : {"", "  \n\t"}) {
        EXPECT_EQ(caught([&] { manager->synthesizeText(blank, 1); }).errorDescription(),
                  "Cadrel input processing failed: no speakable phonemes in input");
        EXPECT_EQ(caught([&] { manager->synthesizeIpa(blank, 1); }).errorDescription(),
                  "Cadrel input processing failed: no speakable phonemes in input");
    }
    EXPECT_EQ(caught([&] { manager->synthesizeIpa("123(45)", 1); }).errorDescription(),
              "Cadrel input processing failed: synthesis produced no audio");

    // Released, then loaded again from the cache alone.
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(manager->store(), nullptr);
    EXPECT_EQ(caught([&] { manager->synthesizeText("hello", 1); }).kind(), K::notInitialized);
    EXPECT_EQ(caught([&] { manager->synthesizeIpa("h", 1); }).kind(), K::notInitialized);
    hub.clearRequests();
    manager->initialize();
    EXPECT_EQ(manager->synthesizeText("hello cat", 9), text);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CadrelManagerTest, ChunksAreJoinedWithThePauseOfThePreviousChunksLastMark) {
    writeCached(CadrelVariant::micro);
    auto manager = ready();  // no front end published: phonemes still work
    const std::string second(100, 'b');
    const auto chunks = CadrelManager::chunkPhonemes(kQuestion + " " + second);
    ASSERT_EQ(chunks, (std::vector<std::string>{kQuestion, second}));
    const auto audio = manager->synthesizeIpa(kQuestion + " " + second, 20);
    const auto first = chunkAudio(*manager, kQuestion, 20);
    EXPECT_EQ(audio, joined({first, std::vector<float>(6720, 0.0f), chunkAudio(*manager, second, 21)}));
    EXPECT_EQ(audio, manager->synthesizeIpa(kQuestion + " " + second, 20));

    // Seeds wrap: the second chunk of seed 2^64 - 1 uses 0, which the noise source reads as its default.
    const auto wrapped = manager->synthesizeIpa(kQuestion + " " + second, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(wrapped,
              joined({chunkAudio(*manager, kQuestion, 0xFFFFFFFFFFFFFFFFull), std::vector<float>(6720, 0.0f),
                      chunkAudio(*manager, second, 0x9E3779B97F4A7C15ull)}));

    // A chunk without a known symbol is skipped with its pause, but keeps its index (the seeds after
    // it), and its own end chooses the next pause.
    const std::string digits(200, '1');
    const std::string third(50, 'b');
    ASSERT_EQ(CadrelManager::chunkPhonemes(kQuestion + " " + digits + " " + third).size(), 3u);
    EXPECT_EQ(manager->synthesizeIpa(kQuestion + " " + digits + " " + third, 5),
              joined({chunkAudio(*manager, kQuestion, 5), std::vector<float>(1920, 0.0f),
                      chunkAudio(*manager, third, 7)}));
}

TEST_F(CadrelManagerTest, CleanupWaitsForASynthesisInFlightThenReleasesEveryModel) {
    writeCached(CadrelVariant::micro);
    auto manager = ready();
    const auto store = manager->store();
    const std::string second(100, 'b');
    auto running =
        std::async(std::launch::async, [&] { return manager->synthesizeIpa(kQuestion + " " + second, 4); });
    // The first chunk is under way once its bucket loads; the second still needs the encoder.
    logs.waitFor("synthesizer bucket f");
    manager->cleanup();
    const auto audio = running.get();
    EXPECT_GT(audio.size(), 6720u);
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(caught([&] { store->encoder(); }).kind(), K::notInitialized);
    EXPECT_TRUE(store->loadedBuckets().empty());
}

TEST_F(CadrelManagerTest, PausesFollowThePunctuationThatEndsAChunk) {
    const struct {
        std::string chunk;
        std::size_t samples;
    } cases[] = {
        {"bb?", 6720},      {"bb!", 5760},          {"bb.", 5280}, {"bb;", 3840},
        {"bb:", 3120},      {"bb,", 2160},          {"bb", 1920},  {"", 1920},
        {" \t ", 1920},     {"bb? \t\u00A0", 6720},  // spaces and tabs looked past
        {"bb?\n", 1920},                             // a line break is not
        {"bb\u2026", 1920},                          // nor other marks
    };
    for (const auto& c : cases) EXPECT_EQ(CadrelManager::pauseSamples(c.chunk), c.samples) << c.chunk;
}

TEST_F(CadrelManagerTest, WithoutAFrontEndPhonemesStillWork) {
    writeCached(CadrelVariant::nano);
    auto manager = ready(CadrelVariant::nano, 0.5f, 2.0f);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(logs.contains(
        "CadrelManager: English frontend load failed (StyleTTS2 download failed: kokoro G2P assets: "));
    EXPECT_TRUE(logs.contains(
        "); text synthesis unavailable, use synthesize(ipa:). Detail: StyleTTS2 download failed"));
    EXPECT_TRUE(manager->phonemizer()->wordToPhonemes().empty());
    EXPECT_FALSE(logs.contains("ready \u2014"));
    // Speed 2 halves each duration before rounding: "a" (4 frames at speed 1) lasts 2.
    const auto audio = manager->synthesizeIpa("a", 3);
    EXPECT_EQ(audio.size(), (1 + 2 + 1) * 256u);
    EXPECT_EQ(audio, chunkAudio(*manager, "a", 3));
}

TEST_F(CadrelManagerTest, AFrontEndLoadStoppedHalfWayIsCancelledAndTriedAgain) {
    // The models are cached, so only the front end's download sees the stop.
    writeCached(CadrelVariant::micro);
    publishFrontEnd();
    CadrelManager manager(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly, 0.667f, 1.0f);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(manager.initialize(stopped.get_token()), platform::dispatch::CancellationError);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.store(), nullptr);
    EXPECT_EQ(manager.phonemizer(), nullptr);
    EXPECT_FALSE(logs.contains("English frontend load failed"));
    EXPECT_EQ(caught([&] { manager.synthesizeText("hello", 1); }).kind(), K::notInitialized);

    // Not a ready manager with an empty lexicon: the next call loads the front end.
    manager.initialize();
    EXPECT_TRUE(logs.contains("INFO CadrelManager: Cadrel micro ready \u2014 lexicon 3 entries"));
    EXPECT_EQ(manager.phonemizer()->phonemize("hello cat"), "h\u0259l\u02C8o\u028A k\u02C8\u00E6t");
}

TEST_F(CadrelManagerTest, AChunkTooLongForTheLargestBucketEndsTheCall) {
    // "z" (id 68) lasts 10 frames here: 240 of them and 241 blanks are 2,641 frames.
    tc::ModelSetOptions options;
    options.expFrames = {{68, 9.5f}};
    writeCached(CadrelVariant::micro, options);
    auto manager = ready();
    const auto error = caught([&] { manager->synthesizeIpa("bb? " + std::string(240, 'z'), 1); });
    EXPECT_EQ(error.errorDescription(),
              "Predicted duration 2641 frames exceeds the largest bucket (2048); shorten the input chunk.");
    EXPECT_EQ(manager->store()->loadedBuckets(), std::vector<int>{256});  // the first chunk's only

    // A store that cannot load leaves the manager unavailable.
    CadrelManager broken(CadrelVariant::nano, models.path() / "empty", MLComputeUnits::cpuOnly, 0.667f, 1.0f);
    EXPECT_EQ(caught([&] { broken.initialize(); }).kind(), K::downloadFailed);
    EXPECT_FALSE(broken.isAvailable());
    EXPECT_EQ(caught([&] { broken.synthesizeIpa("b", 1); }).kind(), K::notInitialized);
}

}  // namespace
}  // namespace aurelon
