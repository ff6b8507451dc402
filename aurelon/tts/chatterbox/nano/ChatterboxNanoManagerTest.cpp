/*
 * Runs ChatterboxNanoManager from first use to samples over a small scripted repository written
 * into a temporary cache folder. Two managers, one for each capacity, read the same folder, and
 * the captured log lines show when a load or a synthesis happened. The second test gives the
 * manager dimensions that the files do not have, so its load fails, and checks that nothing is
 * left behind.
 */
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoManager.h"

#include <gtest/gtest.h>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxNanoModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace tc = testing::chatterbox;
using Capacity = ChatterboxNanoOutputCapacity;

TEST(ChatterboxNanoManagerTest, EachCapacityLoadsOnFirstUseAndLogsItsReadinessAndTimings) {
    testing::LogCapture logs;
    testing::TemporaryDirectory cache("voxtil-chatterbox-nano");
    tc::NanoRepositoryOptions options;
    options.script.stopAfterText = true;
    tc::writeNanoRepository(cache / Repo(Repo::chatterboxNano).folderName(), options);

    ChatterboxNanoManager standard(Capacity::standard, cache.path(), tc::nanoDimensions());
    ChatterboxNanoManager extended(Capacity::extended, cache.path(), tc::nanoDimensions());
    EXPECT_FALSE(standard.isLoaded());
    // "Hello world." is 12 ids: 12 tokens and three silences, 15 × 960 samples.
    const auto first = standard.synthesize("hello world", 0.8f, 1000, 0.95f, 1.2f, 7);
    EXPECT_TRUE(standard.isLoaded());
    EXPECT_EQ(first.sampleRate, 24000);
    EXPECT_EQ(first.samples.size(), 15u * 960);
    EXPECT_EQ(logs.count("INFO ChatterboxNanoManager: Chatterbox Nano models ready (standard capacity)"), 1u);
    // The logged length follows from the samples: 15 × 960 = 14,400 samples at 24,000 Hz are 0.60
    // s.
    EXPECT_EQ(logs.count("INFO ChatterboxNanoManager: Synthesized 0.60s (15 tokens): prefill "), 1u);
    // What the synthesis worked in (the models' buffers, its released arrays) is given back.
    EXPECT_LE(standard.idleResidentBytes(), 5u << 20);
    // Initializing a manager that is already loaded must do nothing, so the count of ready lines
    // stays at one.
    standard.initialize();
    EXPECT_EQ(logs.count("models ready"), 1u);

    extended.initialize();
    EXPECT_EQ(logs.count("INFO ChatterboxNanoManager: Chatterbox Nano models ready (extended capacity)"), 1u);
    const auto again = extended.synthesize("hello world", 0.8f, 1000, 0.95f, 1.2f, 7);
    EXPECT_EQ(again.samples.size(), first.samples.size());
    // Equal text, settings and seed must give equal samples, so no sampler or decoder state may
    // carry over from the call before. The next line asks the same of the standard manager after
    // the extended one has worked.
    EXPECT_EQ(extended.synthesize("hello world", 0.8f, 1000, 0.95f, 1.2f, 7).samples, again.samples);
    EXPECT_EQ(standard.synthesize("hello world", 0.8f, 1000, 0.95f, 1.2f, 7).samples, first.samples);
}

TEST(ChatterboxNanoManagerTest, AFailedLoadLeavesTheManagerWithoutModels) {
    testing::LogCapture logs;
    testing::TemporaryDirectory cache("voxtil-chatterbox-nano");
    tc::writeNanoRepository(cache / Repo(Repo::chatterboxNano).folderName());
    // Offline, a set narrower than the manager expects fails the table checks with no re-fetch.
    HFClient::setOfflineMode(true);
    ChatterboxNanoManager manager(Capacity::standard, cache.path(), ChatterboxDimensions{16, 2, 1, 4});
    // The manager loads on first use, so the load error comes out of the synthesis call itself.
    EXPECT_THROW(manager.synthesize("Hi"), ChatterboxError);
    // The flag is set through a static call and outlives this test, so it is put back before the
    // checks.
    HFClient::setOfflineMode(false);
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_EQ(logs.count("models ready"), 0u);
}

}  // namespace
}  // namespace aurelon
