/*
 * Checks the manager from end to end against a test hub: how chunks and silences are joined, which
 * chunks are skipped, which error kind each misuse gives, and how initialize() and cleanup()
 * alternate. Most tests replace the random noise with a fixed pattern, so two syntheses of the
 * same text can be compared sample for sample. Expected lengths are built from separately
 * synthesised pieces plus 2205 zero samples for each 0.05 s silence at 44.1 kHz.
 */
#include "aurelon/tts/supertonic3/Supertonic3Manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"
#include "aurelon/tts/supertonic3/Supertonic3ResourceDownloader.h"
#include "aurelon/tts/supertonic3/Supertonic3TestSupport.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;
using VE = Supertonic3VectorEstimator;
namespace ts = testing::supertonic3;

// Publishes a model set without quantized estimators, which is why the managers in these tests use
// the fp16Dynamic variant.
class Supertonic3ManagerTest : public supertonic3_test::Supertonic3HubTest {
protected:
    Supertonic3ManagerTest() { publish({.dynamicQuantizations = {}, .bucketQuantizations = {}}); }
    std::unique_ptr<Supertonic3Manager> ready() {
        auto manager =
            std::make_unique<Supertonic3Manager>(models.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
        // Uniforms that never give an exact zero sample.
        manager->setUniformSource([](std::span<float> out) {
            for (std::size_t k = 0; k < out.size(); ++k) out[k] = k % 2 ? 0.1f : 0.5f;
        });
        // Has to come after setUniformSource(), since initialize() copies the source into the
        // synthesizer it builds.
        manager->initialize();
        return manager;
    }
    Supertonic3VoiceStyle voice() {
        return Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f1, models.path());  // dp 0.5
    }
    // Runs the callable and returns the kind of the Supertonic3Error it throws. Without an error
    // it records a failure and returns configLoadFailed, a kind that no test here expects, so the
    // comparison fails as well. An exception of another type passes through to the test framework.
    static Supertonic3Error::Kind kindOf(const std::function<void()>& run) {
        try {
            run();
        } catch (const Supertonic3Error& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no error";
        return Supertonic3Error::Kind::configLoadFailed;
    }
};

TEST_F(Supertonic3ManagerTest, ChunksAreJoinedWithSilences) {
    const auto manager = ready();
    const auto style = voice();
    // "<en>One two.</en>" is 17 scalars (2.2 s), "<en>Three four.</en>" 20 (2.5 s).
    const auto one = manager->synthesize("One two.", "en", style, 0, 1.0f);
    const auto two = manager->synthesize("Three four.", "en", style, 0, 1.0f);
    // Both durations noted above fit 0.5 s from the voice plus 0.1 s per scalar: 0.5 + 17 × 0.1 =
    // 2.2.
    EXPECT_FLOAT_EQ(one.duration, 2.2f);
    // 2.2 s × 44100 Hz = 97020 samples.
    ASSERT_EQ(one.samples.size(), 97020u);
    const std::size_t n1 = one.samples.size();

    // The whole text has 20 characters and the limit is 12, so it is cut between the sentences,
    // which have 8 and 11.
    const auto joined = manager->synthesize("One two. Three four.", "en", style, 0, 1.0f, 0.05f, 12);
    ASSERT_EQ(joined.samples.size(), n1 + 2205 + two.samples.size());
    EXPECT_FLOAT_EQ(joined.duration, one.duration + 0.05f + two.duration);
    EXPECT_TRUE(std::equal(one.samples.begin(), one.samples.end(), joined.samples.begin()));
    EXPECT_TRUE(std::all_of(joined.samples.begin() + n1, joined.samples.begin() + n1 + 2205,
                            [](float v) { return v == 0.0f; }));
    // The silence must end exactly here. The check holds because the fixture's uniforms never
    // yield an exact zero sample.
    EXPECT_NE(joined.samples[n1 + 2205], 0.0f);
    EXPECT_TRUE(std::equal(two.samples.begin(), two.samples.end(), joined.samples.begin() + n1 + 2205));

    // Neither value inserts samples, yet the duration still counts it: with -1 the sum is 2.2 - 1
    // + 2.5 = 3.7 s.
    for (const float silence : {0.0f, -1.0f}) {
        const auto direct = manager->synthesize("One two. Three four.", "en", style, 0, 1.0f, silence, 12);
        EXPECT_EQ(direct.samples.size(), n1 + two.samples.size()) << silence;
        EXPECT_FLOAT_EQ(direct.duration, one.duration + silence + two.duration);
    }
    // A limit of 0 or less acts as 1: every word is a chunk.
    const auto a = manager->synthesize("a", "en", style, 0, 1.0f);
    // Three one-letter chunks have two gaps between them, hence the 2 × 2205 below.
    const auto words = manager->synthesize("a a a", "en", style, 0, 1.0f, 0.05f, 0);
    EXPECT_EQ(words.samples.size(), 3 * a.samples.size() + 2 * 2205);
    EXPECT_FLOAT_EQ(words.duration, 3 * a.duration + 2 * 0.05f);
    EXPECT_EQ(manager->synthesize("a a a", "en", style, 0, 1.0f, 0.05f, -7).samples.size(),
              words.samples.size());
}

TEST_F(Supertonic3ManagerTest, AChunkWithNothingToSpeakIsSkippedAndTheRestIsSpoken) {
    const auto manager = ready();
    const auto style = voice();
    const auto one = manager->synthesize("One two.", "en", style, 0, 1.0f);
    const auto two = manager->synthesize("Three four.", "en", style, 0, 1.0f);
    // Paragraphs of emoji or of symbols the normalisation removes are chunks of their own.
    for (const char* text : {"One two.\n\n\U0001F642", "\U0001F642\U0001F44D\n\nOne two.", "One two.\n\n#",
                             "One two.\n\n\u00A9 | \\"}) {
        const auto result = manager->synthesize(text, "en", style, 0, 1.0f);
        // Equality with the plain sentence also shows that a skipped chunk leaves no silence
        // behind, whether it stood before or after the spoken one.
        EXPECT_EQ(result.samples, one.samples) << text;
        EXPECT_FLOAT_EQ(result.duration, one.duration) << text;
    }
    // One silence between the two spoken chunks, none for the empty one between them.
    const auto joined = manager->synthesize("One two.\n\n\U0001F642\n\nThree four.", "en", style, 0, 1.0f);
    // No silence argument is passed here, so the 2205 samples come from the default of 0.05 s.
    EXPECT_EQ(joined.samples.size(), one.samples.size() + 2205 + two.samples.size());
    EXPECT_FLOAT_EQ(joined.duration, one.duration + 0.05f + two.duration);
    // Nothing to speak anywhere still fails, and an unknown language is still named.
    EXPECT_EQ(kindOf([&] { manager->synthesize("\U0001F642\n\n#", "en", style); }),
              Supertonic3Error::Kind::emptyText);
    EXPECT_EQ(kindOf([&] { manager->synthesize("\U0001F642\n\n#", "xx", style); }),
              Supertonic3Error::Kind::unsupportedLanguage);
}

TEST_F(Supertonic3ManagerTest, Lifecycle) {
    // Built by hand instead of through ready(), so that the state before initialize() can be
    // observed.
    auto manager =
        std::make_unique<Supertonic3Manager>(models.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    EXPECT_FALSE(manager->isAvailable());
    const auto style = voice();
    EXPECT_EQ(kindOf([&] { manager->synthesize("Hi", "en", style); }),
              Supertonic3Error::Kind::notInitialized);
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(logs.contains("Supertonic-3 ready (compute units: cpuOnly)"));
    // Forgets the requests of the first load, so the empty list below proves that a second
    // initialize() on a ready manager asks the hub for nothing.
    hub.clearRequests();
    manager->initialize();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(kindOf([&] { manager->synthesize(" \n\t ", "en", style); }), Supertonic3Error::Kind::emptyText);
    EXPECT_EQ(kindOf([&] { manager->synthesize("Hi", "xx", style); }),
              Supertonic3Error::Kind::unsupportedLanguage);
    // "Hi" is a single chunk and needs no gap, but the silence is checked before the models run,
    // whatever the number of chunks.
    EXPECT_EQ(kindOf([&] { manager->synthesize("Hi", "en", style, 0, 1.0f, INFINITY); }),
              Supertonic3Error::Kind::inferenceFailed);
    // Holding the store past cleanup() shows that its models are really dropped, not merely the
    // manager's pointer to it.
    const auto store = manager->store();
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_THROW(store->textEncoder(), Supertonic3Error);
    EXPECT_EQ(kindOf([&] { manager->synthesize("Hi", "en", style); }),
              Supertonic3Error::Kind::notInitialized);
    manager->initialize();
    // The new store finds the files already in the cache, so becoming ready again needs no
    // download.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_NO_THROW(manager->synthesize("Hi", "en", style, 1));
}

TEST_F(Supertonic3ManagerTest, ACleanupDuringASynthesisEndsItAtItsNextModelAndLaterCallsWorkAgain) {
    auto manager =
        std::make_unique<Supertonic3Manager>(models.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
    Supertonic3Manager* const running = manager.get();
    bool cleaned = false;
    // The noise is drawn between the text encoder and the estimator: a cleanup there lands mid-synthesis
    // without any timing.
    manager->setUniformSource([&](std::span<float> out) {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = k % 2 ? 0.1f : 0.5f;
        // The flag limits the cleanup to the first draw; without it the second synthesis would be
        // cut short too. Calling cleanup() from inside the callback does not deadlock, because
        // synthesize() has released the manager's lock before infer() runs.
        if (!cleaned) {
            cleaned = true;
            running->cleanup();
        }
    });
    manager->initialize();
    const auto style = voice();
    // One step, so that the estimator is needed after the noise is drawn. The store is unloaded by
    // then and answers notInitialized, while the pointers copied by synthesize() keep the
    // synthesizer itself alive.
    EXPECT_EQ(kindOf([&] { manager->synthesize("Hi", "en", style, 1); }),
              Supertonic3Error::Kind::notInitialized);
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(manager->isAvailable());
    // The manager still holds the same uniform source, and cleaned is captured by reference, so
    // the new synthesizer draws its noise without another cleanup.
    manager->initialize();
    const auto result = manager->synthesize("Hi", "en", style, 1);
    EXPECT_FALSE(result.samples.empty());
}

TEST_F(Supertonic3ManagerTest, AnIndexerThatIsNotAnIntegerArrayIsRefused) {
    // Fills the cache first, so that the loop can overwrite just the indexer and initialize() gets
    // as far as decoding it.
    Supertonic3ResourceDownloader::ensureModels(models.path(), std::nullopt);
    for (const char* text : {"{\"a\": 1}", "[1, 2.5]", "[1, \"x\"]", "not json"}) {
        std::ofstream(repoFolder() / "unicode_indexer.json", std::ios::trunc) << text;
        Supertonic3Manager manager(models.path(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
        EXPECT_EQ(kindOf([&] { manager.initialize(); }), Supertonic3Error::Kind::unicodeIndexerLoadFailed)
            << text;
        EXPECT_FALSE(manager.isAvailable());
        // The store was loaded by then, but initialize() publishes it only once the synthesizer
        // exists, so a failed attempt leaves nothing behind.
        EXPECT_EQ(manager.store(), nullptr);
    }
}

}  // namespace
}  // namespace aurelon
