/*
 * Checks how the pipeline's stages behave under prewarming, concurrency, cancellation and the loss
 * of the folded route. The concurrent tests start passes on other threads and steer them through
 * the stage observer hook, which can park a decode at a latch while the test thread goes on.
 * Timing keys, log lines and the list of loaded bundles then show which models ran or were loaded.
 * A parked decode finishes only after the latch is released, so the release has to come before its
 * future is read.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipelineTestSupport.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Pipeline = KokoroAneV3ReleasePipeline;
using Set = testing::kokoro::KokoroV3ModelSet;
using Units = platform::coreml::MLComputeUnits;
using KokoroAneV3StagesTest = KokoroAneV3ReleasePipelineTest;
using Shapes = std::vector<std::pair<int, int>>;

// A door the observed stage waits at until the test opens it.
struct Latch {
    std::mutex mutex;
    // Shared by both sides, the parked stage and the test thread, so notify_all is used;
    // notify_one could wake the side whose condition has not changed.
    std::condition_variable changed;
    bool entered = false, open = false;
    void enterAndWait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // The predicate makes the order harmless: if release() came first, this returns at once.
        // The door is never closed again, so later callers pass straight through.
        changed.wait(lock, [&] { return open; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        // The timeout turns a stage that is never reached into a failed assertion instead of a
        // wait without end.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(KokoroAneV3PrewarmShapes, PairsBucketsAndSplitsFramesEvenly) {
    struct Case {
        std::vector<int> albert, decoder;
        Units postAlbert;
        Shapes shapes;
    };
    // Buckets are paired by position, and a shorter list repeats its last size: one decoder bucket
    // of 300 serves all three Albert sizes. An empty decoder list falls back to 120 and 200
    // frames, and an empty Albert list gives no shapes. With PostAlbert on the neural engine the
    // 48 bucket is warmed with 47 tokens, while 96 stays as it is.
    const std::vector<Case> cases{
        {{48, 96}, {}, Units::cpuAndNeuralEngine, {{47, 120}, {96, 200}}},
        {{48, 96}, {}, Units::cpuOnly, {{48, 120}, {96, 200}}},
        {{32, 64, 128}, {300}, Units::cpuOnly, {{32, 300}, {64, 300}, {128, 300}}},
        {{32}, {120, 140, 200}, Units::cpuOnly, {{32, 120}, {32, 140}, {32, 200}}},
        {{}, {120}, Units::cpuOnly, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Pipeline::prewarmShapes(c.albert, c.decoder, c.postAlbert), c.shapes);
    // 10 frames over 4 tokens is 2 each with 2 left over, and the first two tokens take those.
    EXPECT_EQ(Pipeline::evenDurations(4, 10), std::vector<std::int32_t>({3, 3, 2, 2}));
    // With fewer frames than tokens the last ones get zero, unlike predicted durations, which are
    // at least one.
    EXPECT_EQ(Pipeline::evenDurations(3, 2), std::vector<std::int32_t>({1, 1, 0}));
    EXPECT_TRUE(Pipeline::evenDurations(0, 5).empty());
}

TEST_F(KokoroAneV3StagesTest, PrewarmLoadsEveryBucketOnceAndRefusesABadStyle) {
    Set::Options options;
    options.albertBuckets = {32};
    const auto pipeline = make(write(options), KokoroAneComputeUnits::cpuAndGpu());
    auto style = Set::style();
    style.pop_back();
    EXPECT_EQ(error([&] { pipeline->prewarm(style, {}); }), "Expected a finite 256-value style");
    // This brings the length back to 256, so the second refusal can only come from the infinite
    // value.
    style.push_back(INFINITY);
    EXPECT_EQ(error([&] { pipeline->prewarm(style, {}); }), "Expected a finite 256-value style");

    // One Albert bucket and two decoder buckets make the shapes 32/120 and 32/140, so both decoder
    // sizes are loaded and run in this one call.
    const auto first = pipeline->prewarm(Set::style(), {});
    for (const char* key : {"Albert_32", "PostAlbert", "Prosody", "Decoder_120", "Decoder_140", "SourceGenerator",
                            "NativeSource", "BucketLoad"})
        EXPECT_TRUE(first.contains(key)) << key;
    // The models run again, but the buckets stay loaded from the first call, so no load time is
    // recorded.
    const auto second = pipeline->prewarm(Set::style(), {});
    EXPECT_TRUE(second.contains("Decoder_140"));
    EXPECT_FALSE(second.contains("BucketLoad"));

    // Without decoder buckets the two default shapes run the base chain.
    const auto base = make(write(options))->prewarm(Set::style(), {});
    // The set still has decoder bundles on disk; with CPU-only units and no fold folder the
    // pipeline does not use them.
    EXPECT_TRUE(base.contains("Vocoder"));
    EXPECT_FALSE(base.contains("BucketLoad"));
}

TEST_F(KokoroAneV3StagesTest, AnEncodeRunsWhileADecodeIsHeldAndEncodesNeverOverlap) {
    Latch latch;
    std::atomic<int> encoding{0}, most{0};
    KokoroAneV3ReleasePipeline::Hooks hooks;
    hooks.stageObserver = [&](std::string_view stage) {
        // Only the decode is parked. Encodes pass through this observer too and must not block, or
        // the overlap could not be seen.
        if (stage == "decode") latch.enterAndWait();
        if (stage == "encode") {
            const int now = ++encoding;
            // Keeps the highest count seen. A failed exchange reloads before, so the loop ends
            // either when this thread's value is stored or when another thread has stored one at
            // least as high.
            int before = most.load();
            while (before < now && !most.compare_exchange_weak(before, now)) {
            }
        }
        if (stage == "encode end") --encoding;
    };
    Set::Options options;
    options.albertBuckets = {32};
    const auto pipeline = make(write(options), KokoroAneComputeUnits::cpuOnly(), KokoroAneVocoderPrecision::automatic,
                               std::nullopt, hooks);
    const std::vector<std::int32_t> ids{2, 6, 12};
    const auto encoded = pipeline->encode(ids, Set::style(3), 1, {}, {});
    // launch::async is needed: a deferred task would not start until get(), and the latch would
    // never be entered.
    auto decoding = std::async(std::launch::async, [&] { return pipeline->decode(encoded, {}); });
    ASSERT_TRUE(latch.waitEntered());
    auto second = std::async(std::launch::async, [&] { return pipeline->encode(ids, Set::style(1), 1, {}, {}); });
    // Measured before the latch is opened, so a ready result proves that the encode finished while
    // the decode still held its stage.
    const bool encodedMeanwhile = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Opened before the result is judged, so that both passes can finish even if the encode had
    // been waiting for the decode.
    latch.release();
    EXPECT_TRUE(encodedMeanwhile) << "the encode waited for the decode";
    // Ids 2, 6 and 12 at mark 3 predict 3.2, 3.6 and 4.2 frames, which round to 3, 4 and 4.
    EXPECT_EQ(spelledIds(decoding.get().samples), expectedIds(ids, std::vector<std::int32_t>{3, 4, 4}));
    EXPECT_EQ(Pipeline::encoding(second.get()).acousticFrames, 5);  // 1 + 2 + 2

    std::vector<std::future<void>> encodes;
    for (int k = 0; k < 4; ++k)
        encodes.push_back(std::async(std::launch::async, [&] { pipeline->encode(ids, Set::style(2), 1, {}, {}); }));
    for (auto& e : encodes) e.get();
    // The observer is called while a pass holds its stage, so a peak of 1 over four threads means
    // that the encodes took turns.
    EXPECT_EQ(most.load(), 1);
}

TEST_F(KokoroAneV3StagesTest, EightDecodesOfANewLengthShareOneBucketLoad) {
    // Has to exist before the first decode, since the load it counts happens there.
    testing::LogCapture log;
    Set::Options options;
    options.albertBuckets = {32};
    const auto pipeline = make(write(options), KokoroAneComputeUnits::cpuAndGpu());
    const std::vector<std::int32_t> ids{2, 6, 12};
    const auto encoded = pipeline->encode(ids, Set::style(3), 1, {}, {});
    std::vector<std::future<KokoroAneV3Pipeline::Result>> decodes;
    // The passes last 11 frames and all need the 120 bucket, which nobody has loaded yet, so they
    // compete for the first load.
    for (int k = 0; k < 8; ++k)
        decodes.push_back(std::async(std::launch::async, [&] { return pipeline->decode(encoded, {}); }));
    for (auto& d : decodes) {
        const auto result = d.get();
        EXPECT_TRUE(result.usedFastVocoder);
        EXPECT_EQ(spelledIds(result.samples), expectedIds(ids, result.durations));
    }
    // A table that let each caller load for itself would log this line up to eight times.
    EXPECT_EQ(log.count("Loaded the ANE-v3 120-frame bucket (decoder) in "), 1u);
}

TEST_F(KokoroAneV3StagesTest, CancellationStopsBeforeAModelAndLeavesFoldingOn) {
    Set::Options options;
    options.albertBuckets = {32};
    options.foldBuckets = {120, 140};
    const auto set = write(options);
    const auto pipeline = make(set, KokoroAneComputeUnits::cpuOnly(), KokoroAneVocoderPrecision::automatic, set.fold);
    const std::vector<std::int32_t> ids{2, 6, 12};
    std::stop_source stopped;
    // The stop is requested before either call, so both passes meet it at their first check rather
    // than partway through.
    stopped.request_stop();
    EXPECT_THROW(pipeline->encode(ids, Set::style(3), 1, {}, stopped.get_token()), platform::dispatch::CancellationError);
    const auto encoded = pipeline->encode(ids, Set::style(3), 1, {}, {});
    EXPECT_THROW(pipeline->decode(encoded, stopped.get_token()), platform::dispatch::CancellationError);
    // A cancelled decode must not be taken for a refused fold package, because that would switch
    // folding off for the life of the pipeline.
    EXPECT_TRUE(pipeline->isFoldedGeneratorActive());
    EXPECT_EQ(pipeline->decoderBuckets(), std::vector<int>({120, 140}));
    EXPECT_TRUE(pipeline->decode(encoded, {}).usedFastVocoder);
}

// Folding switched off for good lets go of the decoder buckets and fold packages it loaded; a pass
// that took one before the switch still ends well, and nothing is loaded again.
TEST_F(KokoroAneV3StagesTest, WhatFoldingLoadedGoesWhenItIsSwitchedOff) {
    using Generator = KokoroAneV3FoldedGenerator;
    Set::Options options;
    options.albertBuckets = {32};
    options.foldBuckets = {120, 140};
    const auto set = write(options);
    // Bucket 120's package has a remembered verdict; 140's has to be measured, and measuring fails.
    Generator::writePlacementCache(
        {{"KokoroGeneratorFold_120",
          {Generator::currentKey(set.fold / "KokoroGeneratorFold_120.mlmodelc"), {100, 0, 0, 0, 0}}}},
        set.fold);
    Latch latch;
    std::atomic<bool> hold{false};
    KokoroAneV3ReleasePipeline::Hooks hooks;
    hooks.gateSystem = Generator::GateSystem{};
    hooks.gateSystem->reportsPlacement = true;
    hooks.gateSystem->plans = [](const std::filesystem::path&,
                                 const platform::coreml::MLModelConfiguration&) -> Generator::ComputePlan {
        throw std::runtime_error("no plan here");
    };
    hooks.stageObserver = [&](std::string_view stage) {
        // The exchange lets one decode through to the latch and clears the flag, so later decodes
        // do not stop there. The stage name is tested first, so an encode cannot use the flag up.
        if (stage == "decode" && hold.exchange(false)) latch.enterAndWait();
    };
    const auto pipeline = make(set, KokoroAneComputeUnits::cpuOnly(), KokoroAneVocoderPrecision::automatic, set.fold,
                               hooks);
    // The baseline, taken before any pass has loaded a bucket; the list has to return to exactly
    // this once folding is off.
    const std::vector<std::string> constructed = pipeline->loadedModels();
    auto folded = constructed;
    folded.insert(folded.end(), {"KokoroDecoderPre_120", "KokoroGeneratorFold_120"});
    // loadedModels() answers sorted by name, so the expected list must be sorted as well.
    std::sort(folded.begin(), folded.end());

    const std::vector<std::int32_t> ids{2, 6, 12};
    const auto encoded = pipeline->encode(ids, Set::style(3), 1, {}, {});
    EXPECT_TRUE(pipeline->decode(encoded, {}).usedFastVocoder);
    EXPECT_EQ(pipeline->loadedModels(), folded);

    hold = true;
    auto held = std::async(std::launch::async, [&] { return pipeline->decode(encoded, {}); });
    ASSERT_TRUE(latch.waitEntered());
    // 130 frames take bucket 140, whose package is refused: folding goes off for good.
    EXPECT_FALSE(pipeline->loadedBucket(130).has_value());
    EXPECT_FALSE(pipeline->isFoldedGeneratorActive());
    // The decode is still parked in its stage here, so letting go of the loaded buckets does not
    // wait for the decode stage to be free.
    EXPECT_EQ(pipeline->loadedModels(), constructed);
    latch.release();
    const auto result = held.get();
    // The parked pass started while folding was on but finishes on the base models, with the right
    // tones in every frame.
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(spelledIds(result.samples), expectedIds(ids, result.durations));
    EXPECT_FALSE(pipeline->decode(encoded, {}).usedFastVocoder);
    // Bucket 120 had passed its own placement check, yet it is not loaded again: one refusal ends
    // folding for all sizes.
    EXPECT_EQ(pipeline->loadedModels(), constructed);
}

}  // namespace
}  // namespace aurelon
