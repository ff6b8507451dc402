/*
 * Tests the manager on small model sets written to temporary directories, plus the shared load
 * underneath it. The simpler tests cover the timing line, loading on first use, repeatable samples
 * for equal seeds, and a failed load. The two tests of a shared load need a second caller to
 * arrive while the first load runs, so they hold that load open until the waiting count shows the
 * caller, which fixes the order without sleeps.
 */
#include "aurelon/tts/chatterbox/ChatterboxManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/ChatterboxSharedLoad.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace tc = testing::chatterbox;

TEST(ChatterboxManagerTest, TheTimingLineRoundsAsTheLogShowsIt) {
    // 58,800 samples / 24,000 = 2.45 s, and 1.44 s over 117 tokens is 12.3 ms per token.
    EXPECT_EQ(ChatterboxManager::timingLine(58800, 117, 117, 0.041, 1.44, 0.080, 0.035),
              "Synthesized 2.45s (117 tokens): prefill 41ms, decode 12.3ms/token, flow 80ms, vocoder 35ms");
    // No token sampled counts as one; milliseconds are cut, not rounded.
    EXPECT_EQ(ChatterboxManager::timingLine(0, 0, 0, 0.0019, 0.25, 0.0999, 1.5),
              "Synthesized 0.00s (0 tokens): prefill 1ms, decode 250.0ms/token, flow 99ms, vocoder 1500ms");
}

TEST(ChatterboxManagerTest, LoadsOnFirstUseAndSynthesisesSideBySide) {
    testing::LogCapture logs;
    testing::TemporaryDirectory cache("voxtil-chatterbox");
    tc::RepositoryOptions options;
    // Scripts the tokens 200 to 213, then 6562, which adds no audio: the 14 before it give 14 *
    // 960 = 13,440 samples, or 0.56 s at 24 kHz.
    for (std::int32_t k = 0; k < 14; ++k) options.script.tokens.push_back(200 + k);
    options.script.tokens.push_back(6562);
    tc::writeRepository(cache / Repo(Repo::chatterbox).folderName(), options);

    ChatterboxManager manager(cache.path(), tc::dimensions());
    EXPECT_FALSE(manager.isLoaded());
    // The language code is in upper case here and in lower case below, and with seed 1 both must
    // give the same samples.
    const auto first = manager.synthesize("hello world", "EN", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 1);
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_EQ(first.sampleRate, 24000);
    EXPECT_EQ(first.samples.size(), 14u * 960);
    EXPECT_EQ(logs.count("INFO ChatterboxManager: Chatterbox Multilingual models ready"), 1u);
    EXPECT_EQ(logs.count("INFO ChatterboxManager: Synthesized 0.56s (14 tokens): prefill "), 1u);
    // What the synthesis worked in (the models' buffers, its released arrays) is given back.
    EXPECT_LE(manager.idleResidentBytes(), 5u << 20);
    // The models are there, so this call must add neither a ready line nor another look at the
    // cache: both counts stay at 1.
    manager.initialize();
    EXPECT_EQ(logs.count("models ready"), 1u);
    EXPECT_EQ(logs.count("Chatterbox assets found in cache at "), 1u);

    const auto second = manager.synthesize("hello world", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 2);
    // Seeds 1 and 2 now run side by side and must repeat the samples of the runs made one after
    // the other; state leaking between syntheses could show as a difference. Each thread writes
    // its own array element, and join() comes before either is read.
    ChatterboxManager::Audio together[2];
    std::thread other(
        [&] { together[1] = manager.synthesize("hello world", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 2); });
    together[0] = manager.synthesize("hello world", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 1);
    other.join();
    EXPECT_EQ(together[0].samples, first.samples);
    EXPECT_EQ(together[1].samples, second.samples);
    EXPECT_NE(first.samples, second.samples);

    // The models are loaded by now, so the error comes from the language check, not from a load.
    try {
        manager.synthesize("hello", "zh");
        ADD_FAILURE() << "spoke";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::unsupportedLanguage);
    }
}

TEST(ChatterboxManagerTest, AFailedLoadLeavesTheManagerWithoutModels) {
    testing::LogCapture logs;
    testing::TemporaryDirectory cache("voxtil-chatterbox");
    tc::writeRepository(cache / Repo(Repo::chatterbox).folderName());
    // Offline, a set narrower than the manager expects fails the table checks with no re-fetch.
    HFClient::setOfflineMode(true);
    ChatterboxManager manager(cache.path(), ChatterboxDimensions{32, 2, 1, 4});
    EXPECT_THROW(manager.initialize(), ChatterboxError);
    // EXPECT_THROW records a failure without leaving the test, so this reset is reached and the
    // static switch does not stay on for later tests.
    HFClient::setOfflineMode(false);
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_EQ(logs.count("models ready"), 0u);
}

TEST(ChatterboxManagerTest, AWaiterOutlivesALoadStoppedByItsOwnCaller) {
    // The first call's load ends while a second call waits for it: stopped by the first call itself,
    // or failed. Only a failure is the second call's too; after a stop it loads for itself.
    struct Case {
        const char* name;
        bool stopped;
    };
    for (const Case c : {Case{"stopped", true}, Case{"failed", false}}) {
        SCOPED_TRACE(c.name);
        ChatterboxSharedLoad<int> shared;
        std::stop_source firstStop;
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        // The first caller. Its load announces that it has started, spins until someone waits for
        // it, and then ends in one of the two ways.
        std::thread first([&] {
            bool loadedHere = false;
            try {
                shared.getOrLoad(
                    [&]() -> std::shared_ptr<const int> {
                        {
                            std::lock_guard lock(mutex);
                            started = true;
                            changed.notify_all();
                        }
                        while (shared.waiting() == 0) std::this_thread::yield();
                        if (!c.stopped) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
                        firstStop.request_stop();
                        throw platform::dispatch::CancellationError();
                    },
                    firstStop.get_token(), loadedHere);
                ADD_FAILURE() << "the first load succeeded";
            } catch (const platform::dispatch::CancellationError&) {
                EXPECT_TRUE(c.stopped);
            } catch (const ChatterboxError&) {
                EXPECT_FALSE(c.stopped);
            }
        });
        {
            // Calling only after the load has started makes this thread the waiter; any earlier,
            // it could become the loader itself.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return started; });
        }
        bool loadedHere = false;
        std::shared_ptr<const int> models;
        try {
            // In the stopped case this loader runs and yields 7; in the failed case the first
            // call's error arrives here and models stays null.
            models = shared.getOrLoad([] { return std::make_shared<const int>(7); }, {}, loadedHere);
        } catch (const platform::dispatch::CancellationError&) {
            ADD_FAILURE() << "the waiter took the first caller's stop as its own";
        } catch (const ChatterboxError&) {
            EXPECT_FALSE(c.stopped);
        }
        first.join();
        if (c.stopped) {
            ASSERT_TRUE(models);
            EXPECT_EQ(*models, 7);
            // True although the call began as a waiter: after the stop it ran its own loader.
            EXPECT_TRUE(loadedHere);
            EXPECT_EQ(shared.current(), models);
        } else {
            EXPECT_FALSE(models);
            EXPECT_FALSE(shared.current());
        }
    }
}

class ChatterboxManagerHubTest : public testing::HubTest {};

TEST_F(ChatterboxManagerHubTest, ConcurrentFirstCallsShareTheLoadInFlight) {
    const auto published = models / "hub";
    tc::writeRepository(published);
    hub.addTree(Repo(Repo::chatterbox).remotePath(), published, "");
    ChatterboxManager manager(models / "cache", tc::dimensions());

    // The first load holds still in its first progress report until the second call waits for it.
    std::mutex mutex;
    std::condition_variable changed;
    bool reported = false, release = false;
    std::thread first([&] {
        // If more reports follow, they do not block: once release is set, the wait returns at
        // once.
        manager.initialize([&](const DownloadProgress&) {
            std::unique_lock lock(mutex);
            reported = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reported; });
    }
    std::thread second([&] { manager.initialize(); });
    while (manager.waitingForLoad() == 0) std::this_thread::yield();
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    first.join();
    second.join();
    EXPECT_TRUE(manager.isLoaded());
    // One download, one ready line and one request for the tables file show that the second call
    // shared the load instead of repeating it.
    EXPECT_EQ(logs.count("Downloading Chatterbox Multilingual CoreML assets"), 1u);
    EXPECT_EQ(logs.count("Chatterbox Multilingual models ready"), 1u);
    EXPECT_EQ(hub.requests("/resolve/main/" + ModelNames::Chatterbox::tablesFile).size(), 1u);
}

}  // namespace
}  // namespace aurelon
