/*
 * Runs the manager against a small model set written under a temporary home directory, where the
 * default load finds its files. Captured log lines serve as evidence: they show how often a load
 * ran and whether a second caller joined it. The concurrency test passes its own loader and holds
 * it on a condition variable, which fixes the order of the two threads.
 */
#include "aurelon/tts/neutts/NeuTtsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/neutts/NeuTtsPrompt.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::neutts;

class NeuTtsManagerTest : public ::testing::Test {
protected:
    // The members below are initialized before this body runs, so HOME and the four speakers are
    // already in place when the files are written.
    NeuTtsManagerTest() {
        const fs::path repo =
            home_.path() / ".cache" / "aurelon" / "Models" / Repo(Repo::neuTts).folderName();
        // "the" after "Hi there" for speaker ann: a 14-id prompt, then 60 codes and the end token.
        ts::writeRepository(repo, NeuTtsConstants::speakers(), {.endAt = 14 + 60});
    }
    static std::size_t count(const std::vector<std::string>& lines, std::string_view fragment) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
    }

    testing::TemporaryDirectory home_{"neutts-home"};
    testing::ScopedEnvironment homeVariable_{"HOME", home_.path().c_str()};
    ts::ScopedSpeakers speakers_{{"ann", "bob", "cid", "dot"}};
    testing::LogCapture logs_;
};

TEST_F(NeuTtsManagerTest, LoadsOnFirstUseAndSpeaksAt24kHz) {
    NeuTtsManager manager;
    EXPECT_FALSE(manager.models());
    const auto audio = manager.synthesize("the", "ann", "neutral", 1.0f, 50, 5);
    EXPECT_EQ(audio.sampleRate, 24000);
    // 60 codes of 480 samples are 28800, or 1.20 s at 24 kHz.
    EXPECT_EQ(audio.samples.size(), 60u * 480);
    // The prompt takes positions 0 to 13, so the first code is the one for position 14.
    EXPECT_EQ(audio.samples.front(), static_cast<float>(ts::codeAt(14)) / 65536.0f);
    EXPECT_EQ(count(logs_.lines(), "INFO NeuTtsManager: NeuTTS-2E models ready"), 1u);
    EXPECT_EQ(count(logs_.lines(), "INFO NeuTtsManager: Synthesized 1.20s (60 codes): prefill "), 1u);
    // The set is already loaded, so neither call adds a load line to the log.
    manager.initialize();
    manager.synthesize("the", std::nullopt);  // the default speaker, ann
    EXPECT_EQ(count(logs_.lines(), "NeuTTS-2E models ready"), 1u);
    EXPECT_EQ(count(logs_.lines(), "NeuTTS-2E assets found in cache"), 1u);
}

TEST_F(NeuTtsManagerTest, AnUnknownSpeakerStillLoadsAndKeepsTheModels) {
    NeuTtsManager manager;
    try {
        // Loading comes before the speaker is checked, so the models stay although the call fails.
        manager.synthesize("the", "x");
        FAIL() << "spoke as x";
    } catch (const NeuTtsPrompt::PromptError& error) {
        EXPECT_STREQ(error.what(), "Unknown speaker 'x'. Available: ann, bob, cid, dot");
    }
    EXPECT_TRUE(manager.models());
    EXPECT_TRUE(logs_.contains("NeuTTS-2E models ready"));
    // Emotions are matched with their case: "happy" is known, "Happy" is not.
    EXPECT_THROW(manager.synthesize("the", "ann", "Happy"), NeuTtsPrompt::PromptError);
    EXPECT_EQ(count(logs_.lines(), "NeuTTS-2E assets found in cache"), 1u);
}

TEST_F(NeuTtsManagerTest, TheTimingLineRoundsAsPrintfWouldWithoutTheLocale) {
    // 36000 / 24000 is 1.50 s, and 1234.5 ms / 76 is 16.24, rounded to 16.2; 12.9 and 99.9 ms are
    // cut, not rounded.
    NeuTtsSynthesizer::Result result;
    result.samples.resize(36000);
    result.codeCount = 75;
    result.prefillSeconds = 0.0129;
    result.decodeSeconds = 1.2345;
    result.generatedTokenCount = 76;
    result.codecSeconds = 0.0999;
    EXPECT_EQ(NeuTtsManager::timingLine(result),
              "Synthesized 1.50s (75 codes): prefill 12ms, decode 16.2ms/token, codec 99ms");
    result.samples.resize(100);
    // No tokens count as one, so 0.25 ms is divided by 1 and printed as 0.2.
    result.generatedTokenCount = 0;
    result.decodeSeconds = 0.00025;
    EXPECT_EQ(NeuTtsManager::timingLine(result),
              "Synthesized 0.00s (75 codes): prefill 12ms, decode 0.2ms/token, codec 99ms");
}

TEST_F(NeuTtsManagerTest, ConcurrentFirstCallsShareOneLoadAndAFailedLoadIsRetried) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool release = false;
    bool fail = true;
    NeuTtsManager manager([&](const DownloadProgressHandler&) {
        std::unique_lock lock(mutex);
        ++calls;
        changed.notify_all();
        // Waiting gives up the mutex, so the test can read `calls` and set `release` while the
        // load is held.
        changed.wait(lock, [&] { return release; });
        if (fail) throw std::runtime_error("disk gone");
        return NeuTtsModels::load();
    });

    const auto startBoth = [&](std::atomic<int>& failures) {
        std::thread first([&] {
            try {
                manager.initialize();
            } catch (const std::runtime_error&) {
                ++failures;
            }
        });
        {
            // The first thread must be inside the loader before the second starts, or either could
            // become the one that loads.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return calls == 1; });
        }
        std::thread second([&] {
            try {
                manager.initialize();
            } catch (const std::runtime_error&) {
                ++failures;
            }
        });
        // The second caller either joins the load in flight or (wrongly) starts another.
        while (!logs_.contains("Joining the NeuTTS-2E load in flight")) {
            std::lock_guard lock(mutex);
            // Ends the polling if a second load starts, so the test fails at the count of calls
            // instead of hanging.
            if (calls > 1) break;
        }
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        first.join();
        second.join();
    };

    std::atomic<int> failures{0};
    startBoth(failures);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failures.load(), 2);  // both see the one load's error
    EXPECT_FALSE(manager.models());

    {
        std::lock_guard lock(mutex);
        fail = false;
        // Left true, it would let the loader finish before the second thread could join. `calls`
        // goes back to 0 because startBoth waits for exactly 1.
        release = false;
        calls = 0;
    }
    // The joining line of the first round would otherwise end the polling at once.
    logs_.clear();
    std::atomic<int> none{0};
    startBoth(none);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(none.load(), 0);
    EXPECT_TRUE(manager.models());
    EXPECT_EQ(count(logs_.lines(), "NeuTTS-2E models ready"), 1u);
}

}  // namespace
}  // namespace aurelon
