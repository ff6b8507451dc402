/*
 * Runs the version-3 path of the Kokoro model store against a fake factory. In the usual route,
 * makeStore hands the fixture's factory to a store, loadIfNeeded builds a pipeline through it, and
 * the test reads back what the fake recorded or what the log captured. The load has to come first:
 * without a completed one, or after a cleanup, the version-3 calls report modelNotLoaded for
 * "ANE-v3". Tests with threads hold the fake at a gate, wait for its begin event, act, and then
 * open the gate, so the interleaving does not depend on timing. The system version and the
 * environment variables are process-wide, so they are overridden for a test and put back.
 */
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStoreTestSupport.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGeneratorEnvironment.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/FakeV3Pipeline.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::dispatch::CancellationError;
using platform::foundation::OperatingSystemVersion;
using platform::foundation::ProcessInfo;

// A version-3 store over the fake runtime; the system version is set per test and restored.
class KokoroAneModelStoreV3Test : public ::testing::Test {
protected:
    // 27 is the version at which the default units choose the fold; a test that needs another
    // version sets it before it loads a store.
    KokoroAneModelStoreV3Test() { setSystem(27); }
    // The override belongs to the process, so leaving it set would carry this test's version into
    // the next one.
    ~KokoroAneModelStoreV3Test() override { ProcessInfo::setOperatingSystemVersion(std::nullopt); }

    // Minor and patch stay 0, so setSystem(15) means exactly 15.0.0, the lowest release of that
    // major version.
    static void setSystem(int major) {
        ProcessInfo::setOperatingSystemVersion(OperatingSystemVersion{major, 0, 0});
    }

    // The store gets the factory the fixture holds at the time of the call, so a test that
    // replaces `factory` must do so before calling this. Changes made inside the factory object,
    // such as its options, still reach stores made earlier.
    std::unique_ptr<KokoroAneModelStore> makeStore(
        KokoroAneComputeUnits units = KokoroAneComputeUnits::aneTailCpu(),
        KokoroAneVariant variant = KokoroAneVariant::english, bool foldedGenerator = true,
        KokoroAneVersion version = KokoroAneVersion::v3, bool withFactory = true) {
        KokoroAneModelStore::Options options;
        // Without this the option keeps its default, and the store has to find a release by
        // itself.
        if (withFactory) options.v3Factory = factory;
        return std::make_unique<KokoroAneModelStore>(root.path(), units, variant, version,
                                                     KokoroAneVocoderPrecision::automatic, foldedGenerator,
                                                     options);
    }

    // The id value is arbitrary; the tests vary the count, which decides whether the base Albert
    // is needed.
    static std::vector<std::int32_t> ids(std::size_t count) { return std::vector<std::int32_t>(count, 5); }
    // One half of a 256-value style row, filled with a single value so that each half can be
    // recognised in the joined row.
    static std::vector<float> half(float value) { return std::vector<float>(128, value); }

    // The prosodic half is all 2 and the timbre half all 1, so a test can tell which one came
    // first in the row the pipeline received.
    KokoroAneV3Pipeline::Encoded encode(KokoroAneModelStore& store, std::size_t count) {
        const auto s = half(2), timbre = half(1);
        // The prosodic half is passed before the timbre half, the reverse of their order in the
        // joined row. Both have the same type, so the compiler would not notice a swap.
        return store.encodeV3(ids(count), s, timbre, 1.0f, {});
    }

    // Until a second prewarm says it waits for the first, or (a fault) has already returned.
    void waitUntilWaitingOrEnded(const std::atomic<bool>& ended) const {
        while (!log.contains("v3 prewarm already running; waiting for it") && !ended) std::this_thread::yield();
    }

    ::testing::TemporaryDirectory root{"voxtil-kokoro-v3-store"};
    ::testing::ScopedEnvironment foldDir{"AURELON_KOKORO_FOLD_DIR", nullptr};
    ::testing::ScopedEnvironment foldSwitch{"AURELON_KOKORO_FOLDED_GENERATOR", nullptr};
    // Declared after `root` because its initialiser reads root.path(), and members are initialised
    // in declaration order.
    std::shared_ptr<testing::kokoro::FakeV3Factory> factory =
        std::make_shared<testing::kokoro::FakeV3Factory>(root.path() / "assets");
    ::testing::LogCapture log;
};

// The refusals for units and for the system version must both come before any asset call, so a
// machine that cannot run version 3 downloads nothing.
TEST_F(KokoroAneModelStoreV3Test, LoadChecksTheSystemAndProsodyUnitsBeforeFetching) {
    // Gives the error's text, or an empty string when the load threw no KokoroAneError;
    // kokoroError has then already failed the test.
    const auto failure = [&](const std::function<void()>& load) {
        const auto error = kokoroError(load);
        return error ? error->text() : std::string();
    };
    // The system is still 27 here, so only the units can be the reason for this refusal.
    EXPECT_EQ(
        failure([&] { makeStore(KokoroAneComputeUnits(TtsComputeUnitPreset::cpuAndGpu))->loadIfNeeded(); }),
        "ANE-v3 cannot run Prosody on the GPU: its RNN aborts the process in MPSGraph");
    // The all-ANE units pass the check above, which leaves the version as the only reason to
    // refuse.
    setSystem(14);
    EXPECT_EQ(failure([&] { makeStore(KokoroAneComputeUnits::allAne())->loadIfNeeded(); }),
              "ANE-v3 requires macOS 15 / iOS 18 or newer");
    // The fake's call list accumulates over the test, so this one check covers both refused loads.
    EXPECT_TRUE(factory->fakeAssets.calls().empty());

    // 14 and 15 are the two sides of the limit: the same units that were refused above now load.
    setSystem(15);
    const auto store = makeStore(KokoroAneComputeUnits::allAne());
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
    // The load brought the default voice along.
    store->voicePack("af_heart");
    // A count of one shows that voicePack used what the load had brought and did not ask the
    // assets again.
    EXPECT_EQ(factory->fakeAssets.calls("ensureVoice").size(), 1u);

    // Without a factory of the caller's, the store takes the pinned release; with no release pinned in
    // this build, its load fails before any request, and nothing of version 3 runs.
    const auto bare = makeStore(KokoroAneComputeUnits::allAne(), KokoroAneVariant::english, true,
                                KokoroAneVersion::v3, false);
    const auto error = kokoroError([&] { bare->loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::downloadFailed);
    EXPECT_EQ(error->text(), "No pinned v3 release configured");
    EXPECT_FALSE(bare->isLoaded());
    // After the failed load each version-3 entry point names the whole "ANE-v3" pipeline, not a
    // single stage bundle as a legacy store does.
    expectNotLoaded([&] { encode(*bare, 3); }, "ANE-v3");
    expectNotLoaded([&] { bare->prewarm(); }, "ANE-v3");
    expectNotLoaded([&] { bare->decodeV3({}); }, "ANE-v3");
    // On a legacy store prewarm has nothing to run: it returns an empty result even before a load,
    // where a version-3 store throws.
    EXPECT_TRUE(makeStore(KokoroAneComputeUnits::allAne(), KokoroAneVariant::english, true,
                          KokoroAneVersion::legacy, false)
                    ->prewarm()
                    .empty());
}

TEST_F(KokoroAneModelStoreV3Test, FoldFolderFollowsVariantFlagAndEnvironment) {
    // A null foldDir or foldSwitch stands for an unset variable, and a fold of nullopt means that
    // no fold folder may be requested.
    struct Case {
        KokoroAneVariant variant;
        bool foldedGenerator;
        const char* foldDir;
        const char* foldSwitch;
        std::optional<std::string> fold;  // relative to the variant's cache folder, or absolute
    };
    // An absolute path, so its leading slash tells it apart from the relative "fold" when the
    // expected folder is built.
    const std::string custom = (root.path() / "custom-fold").string();
    // An empty folder variable counts as unset, as the French row shows. Japanese has no default
    // fold but accepts a custom folder, while Mandarin takes none even then. The constructor flag
    // being off wins over a custom folder, and " Off " is recognised despite its spaces and
    // capital.
    const std::vector<Case> cases = {
        {KokoroAneVariant::english, true, nullptr, nullptr, "fold"},
        {KokoroAneVariant::french, true, "", nullptr, "fold"},
        {KokoroAneVariant::spanish, true, custom.c_str(), nullptr, custom},
        {KokoroAneVariant::japanese, true, nullptr, nullptr, std::nullopt},
        {KokoroAneVariant::japanese, true, custom.c_str(), nullptr, custom},
        {KokoroAneVariant::mandarin, true, custom.c_str(), nullptr, std::nullopt},
        {KokoroAneVariant::english, false, custom.c_str(), nullptr, std::nullopt},
        {KokoroAneVariant::english, true, nullptr, " Off ", std::nullopt},
        {KokoroAneVariant::english, true, nullptr, "yes", "fold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant.rawValue()) + " " + (c.foldDir ? c.foldDir : "-") + " " +
                     (c.foldSwitch ? c.foldSwitch : "-") + (c.foldedGenerator ? "" : " flag off"));
        // Two cases can expect the same folder, so a line left by an earlier case could otherwise
        // satisfy the log check of a later one.
        log.clear();
        ::testing::ScopedEnvironment dir("AURELON_KOKORO_FOLD_DIR", c.foldDir);
        ::testing::ScopedEnvironment enabled("AURELON_KOKORO_FOLDED_GENERATOR", c.foldSwitch);
        const auto store = makeStore(KokoroAneComputeUnits::allAne(), c.variant, c.foldedGenerator);
        store->loadIfNeeded();
        // The cases share one factory whose records grow, so the last entry is the one this load
        // made.
        const auto request = factory->requests().back();
        const auto ensure = factory->fakeAssets.calls("ensure").back();
        std::optional<fs::path> expected;
        // A relative entry such as "fold" becomes assets/kokoro-v3-, the variant's raw value, then
        // /fold under the test root; an absolute one is used as it stands.
        if (c.fold)
            expected =
                c.fold->front() == '/'
                    ? fs::path(*c.fold)
                    : root.path() / "assets" / ("kokoro-v3-" + std::string(c.variant.rawValue())) / *c.fold;
        EXPECT_EQ(request.folders.fold, expected);
        // The asset request and the pipeline request have to agree: fold packages are asked for
        // exactly when the pipeline is given a folder to read them from.
        EXPECT_EQ(ensure.foldedGenerator, expected.has_value());
        EXPECT_FALSE(ensure.fastVocoder);
        EXPECT_EQ(log.contains("ANE-v3 folded generator on: buckets [100, 200] from " +
                               (expected ? expected->string() : std::string("?")) + ", loaded on first use"),
                  expected.has_value());
    }
}

// The two routes exclude each other: 26 gives the fast vocoder without a fold, 27 the fold without
// the fast vocoder.
TEST_F(KokoroAneModelStoreV3Test, DefaultUnitsUseTheFoldFromSystem27AndTheFastVocoderBefore) {
    for (const int major : {26, 27}) {
        SCOPED_TRACE(major);
        setSystem(major);
        const auto store = makeStore(KokoroAneComputeUnits::defaultUnits());
        store->loadIfNeeded();
        const auto ensure = factory->fakeAssets.calls("ensure").back();
        EXPECT_EQ(ensure.fastVocoder, major == 26);
        EXPECT_EQ(ensure.foldedGenerator, major == 27);
        EXPECT_EQ(factory->requests().back().folders.fold.has_value(), major == 27);
        EXPECT_EQ(factory->requests().back().folders.base, store->repoDirectory().value() / "base");
    }

    // A pipeline without active fold packages says so.
    factory->options.foldedGeneratorActive = false;
    // The system is still 27 from the loop's last pass. The log has to follow what the built
    // pipeline reports, not what the units would choose.
    makeStore()->loadIfNeeded();
    EXPECT_TRUE(
        log.contains("ANE-v3 folded generator off: no fold packages, base chain on the Metal-free route"));
}

TEST_F(KokoroAneModelStoreV3Test, CleanupBeforeTheCommitCancelsTheLoad) {
    // Holds the load inside makePipeline, after it has started but before the store has committed
    // anything.
    factory->holdMakePipeline = std::make_shared<testing::kokoro::Gate>();
    const auto store = makeStore();
    std::exception_ptr error;
    std::thread loader([&] {
        try {
            store->loadIfNeeded();
        } catch (...) {
            // An exception that leaves a thread function ends the process, so it is carried out by
            // pointer and rethrown after the join.
            error = std::current_exception();
        }
    });
    // Without this wait the cleanup could run before the load had begun, and there would be
    // nothing to cancel.
    ASSERT_TRUE(factory->events->waitFor("makePipeline"));
    store->cleanup();
    factory->holdMakePipeline->open();
    loader.join();
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
    EXPECT_FALSE(store->isLoaded());

    // Removes the hold for the second load, which shows that the cancellation belonged to the
    // first load and does not stay with the store.
    factory->holdMakePipeline.reset();
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
}

// The fake gives each id a duration of 2, so 4 ids make 8 frames, and at 600 samples a frame 4800
// samples, or 0.2 seconds at 24,000 Hz.
TEST_F(KokoroAneModelStoreV3Test, DecodeReportsThePassAsAResult) {
    factory->options.vocoderPrecision = KokoroAneVocoderPrecision::float32;
    factory->options.usedFastVocoder = true;
    const auto store = makeStore();
    store->loadIfNeeded();
    // Loading alone sets no precision; it is known only once a pass has reported one.
    EXPECT_EQ(store->lastVocoderPrecision(), std::nullopt);
    const KokoroAneSynthesisResult result = store->decodeV3(encode(*store, 4));
    EXPECT_EQ(result.sampleRate, 24'000);
    // The pass starts from token ids, so there is no phoneme string or normalised text to report.
    EXPECT_EQ(result.phonemes, "");
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.inputIds, ids(4));
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>(4, 2)));
    EXPECT_EQ(result.acousticFrames, 8);
    EXPECT_EQ(result.samples.size(), 8u * 600);
    EXPECT_TRUE(result.usedFastVocoder);
    EXPECT_EQ(result.timings.albert, 3);
    EXPECT_EQ(result.timings.decoder, 12);
    EXPECT_EQ(result.timings.vocoder, 16);
    EXPECT_EQ(store->lastVocoderPrecision(), KokoroAneVocoderPrecision(KokoroAneVocoderPrecision::float32));
    // The style row is the timbre half, then the prosodic half.
    const auto style = factory->pipeline()->styles().back();
    ASSERT_EQ(style.size(), 256u);
    EXPECT_EQ(style.front(), 1);
    EXPECT_EQ(style.back(), 2);

    store->cleanup();
    expectNotLoaded([&] { store->synthesizeV3(ids(3), half(2), half(1), 1.0f, {}); }, "ANE-v3");
}

// The inputs are distinct powers of two, so a wrong sum shows which key was lost or misplaced:
// albert is 1 + 2 + 4 = 7 and vocoder 128 + 256 = 384. The near misses carry 1e6, which would
// swamp any total they leaked into; they show that case matters, that "AlbertX" is no Albert key
// and that "Decoder" needs its bucket suffix.
TEST_F(KokoroAneModelStoreV3Test, StageTimingsGatherTheRuntimesKeys) {
    EXPECT_EQ(KokoroAneModelStore::stageTimings({}), KokoroAneStageTimings{});
    const KokoroAneStageTimings timings = KokoroAneModelStore::stageTimings({
        {"Albert", 1},           {"Albert_32", 2},           {"Albert_128", 4},
        {"PostAlbert", 8},       {"Alignment", 16},          {"Prosody", 32},
        {"Noise", 64},           {"Vocoder", 128},           {"VocoderLoad", 256},
        {"Tail", 512},           {"NativeSource", 1024},     {"Decoder_100", 2048},
        {"Decoder_200", 4096},   {"BucketLoad", 8192},       {"SourceGenerator", 16384},
        {"FoldedInputs", 32768}, {"FoldedGenerator", 65536}, {"FoldedTail", 131072},
        {"albert", 1e6},         {"Decoder", 1e6},           {"AlbertX", 1e6},
        {"Unknown", 1e6},
    });
    KokoroAneStageTimings expected;
    expected.albert = 7;
    expected.postAlbert = 8;
    expected.alignment = 16;
    expected.prosody = 32;
    expected.noise = 64;
    expected.vocoder = 384;
    expected.tail = 512;
    expected.nativeSource = 1024;
    // Loading a bucket counts towards the decoder, just as VocoderLoad counts towards the vocoder.
    expected.decoder = 2048 + 4096 + 8192;
    expected.generator = 16384 + 32768 + 65536 + 131072;
    EXPECT_EQ(timings, expected);
}

TEST_F(KokoroAneModelStoreV3Test, PrewarmRunsOnceWithRow31OfTheDefaultVoice) {
    const auto store = makeStore();
    store->loadIfNeeded();
    const auto first = store->prewarm();
    EXPECT_EQ(first, factory->options.prewarmMilliseconds);
    EXPECT_TRUE(store->isPrewarmed());
    // A warm store returns no stage times because nothing ran; the single recorded style below
    // confirms it.
    EXPECT_TRUE(store->prewarm().empty());
    const auto styles = factory->pipeline()->prewarmStyles();
    ASSERT_EQ(styles.size(), 1u);
    // The pipeline takes the row in one piece, so the expected value joins the slice again with
    // the timbre part first.
    const auto row = store->voicePack("af_heart").slice(31);
    std::vector<float> expected = row.styleTimbre;
    expected.insert(expected.end(), row.styleS.begin(), row.styleS.end());
    EXPECT_EQ(styles.front(), expected);

    // A clean-up forgets the warm state along with the pipeline.
    store->cleanup();
    EXPECT_FALSE(store->isPrewarmed());
    expectNotLoaded([&] { store->prewarm(); }, "ANE-v3");
}

TEST_F(KokoroAneModelStoreV3Test, PrewarmCalledDuringAnotherWaitsForIt) {
    // The first run held at the pipeline; a second call arrives, must wait, and afterwards either
    // shares the first run's warmth or, when that run failed, runs the pipeline itself.
    struct Case {
        const char* name;
        bool firstFails;
        // Counts runs that reached the pipeline, the failed one included: a failure followed by
        // the second caller's own run makes 2.
        int expectedRuns;
        // True when the second call ran the pipeline itself and so has stage times to return; a
        // call that only waited returns none.
        bool secondGetsStages;
    };
    for (const Case& c : {Case{"first succeeds", false, 1, false}, Case{"first fails", true, 2, true}}) {
        SCOPED_TRACE(c.name);
        // A new factory for each case restarts the script's run numbers, so run 0 is again the
        // first prewarm.
        factory = std::make_shared<testing::kokoro::FakeV3Factory>(root.path() / "assets" / c.name);
        log.clear();
        const auto store = makeStore();
        store->loadIfNeeded();
        const auto gate = factory->script->holdPrewarm(0);
        if (c.firstFails)
            factory->script->failPrewarm(0, std::make_exception_ptr(std::runtime_error("prewarm failed")));
        std::exception_ptr firstError;
        std::thread first([&] {
            try {
                store->prewarm();
            } catch (...) {
                firstError = std::current_exception();
            }
        });
        ASSERT_TRUE(factory->events->waitFor("prewarm 0 begin"));
        KokoroAneV3Pipeline::StageMilliseconds second;
        // Atomic because the main thread polls it while the waiter runs; `second` is read only
        // after the join and needs no such care.
        std::atomic<bool> secondEnded = false;
        std::thread waiter([&] {
            second = store->prewarm();
            secondEnded = true;
        });
        waitUntilWaitingOrEnded(secondEnded);
        // The first run is still held, so a second run counted here would mean that the second
        // call had not waited.
        EXPECT_EQ(factory->script->calls("prewarm"), 1);
        gate->open();
        first.join();
        waiter.join();
        EXPECT_EQ(firstError != nullptr, c.firstFails);
        EXPECT_EQ(factory->script->calls("prewarm"), c.expectedRuns);
        EXPECT_EQ(second.empty(), !c.secondGetsStages);
        EXPECT_TRUE(store->isPrewarmed());
    }
}

// Stopping one waiting caller must neither cancel the run it waits for nor start another.
TEST_F(KokoroAneModelStoreV3Test, PrewarmWaitEndsWithTheCallersStop) {
    const auto store = makeStore();
    store->loadIfNeeded();
    const auto gate = factory->script->holdPrewarm(0);
    std::thread first([&] { store->prewarm(); });
    ASSERT_TRUE(factory->events->waitFor("prewarm 0 begin"));
    std::stop_source stop;
    bool cancelled = false;
    std::atomic<bool> secondEnded = false;
    std::thread waiter([&] {
        try {
            store->prewarm(stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
        // Set on both outcomes, so the polling below ends even if the call returns without being
        // cancelled.
        secondEnded = true;
    });
    waitUntilWaitingOrEnded(secondEnded);
    // Requested only once the second call is known to wait, so the stop has to interrupt the wait
    // itself and not be caught on entry.
    stop.request_stop();
    // Joined before the gate opens: the first run is still held, so only the stop can have ended
    // the wait.
    waiter.join();
    EXPECT_TRUE(cancelled);
    gate->open();
    first.join();
    EXPECT_EQ(factory->script->calls("prewarm"), 1);
    EXPECT_TRUE(store->isPrewarmed());
}

// The limit is 128 ids: 128 still fits the largest bucket and leaves the base Albert unloaded,
// while 129 needs it.
TEST_F(KokoroAneModelStoreV3Test, BaseAlbertIsAwaitedOnlyBeyondTheLargestBucket) {
    const auto store = makeStore();
    store->loadIfNeeded();
    encode(*store, 128);
    EXPECT_EQ(factory->script->calls("albert"), 0);
    EXPECT_FALSE(store->isBaseAlbertLoaded());
    encode(*store, 129);
    EXPECT_EQ(factory->script->calls("albert"), 1);
    EXPECT_TRUE(store->isBaseAlbertLoaded());
    EXPECT_TRUE(log.contains("Loaded the v3 base Albert in "));
    // A second long encode reuses the loaded model, so the count stays at 1.
    encode(*store, 129);
    EXPECT_EQ(factory->script->calls("albert"), 1);

    // A base Albert that cannot load fails the encode with its error.
    const auto failing = makeStore();
    failing->loadIfNeeded();
    // Base Albert loads are numbered across all stores of one factory, and the first store used
    // number 0. Both 1 and 2 must fail, since a single failure would be hidden by the retry.
    factory->script->failBaseAlbert(1, std::make_exception_ptr(std::runtime_error("no albert")));
    factory->script->failBaseAlbert(2, std::make_exception_ptr(std::runtime_error("still no albert")));
    EXPECT_THROW(encode(*failing, 200), std::runtime_error);
}

// The three blocks share one factory, so their loads are numbered on: 0 in the first, 1 in the
// second, 2 and 3 in the third.
TEST_F(KokoroAneModelStoreV3Test, BackgroundLoadRunsOnceAndLogsHowItEnded) {
    // Started twice: one load, which a waiting encode shares.
    {
        const auto store = makeStore();
        store->loadIfNeeded();
        const auto gate = factory->script->holdBaseAlbert(0);
        store->startLoadingBaseAlbert();
        store->startLoadingBaseAlbert();
        ASSERT_TRUE(factory->events->waitFor("albert 0 begin"));
        gate->open();
        // 300 ids need the base Albert, so this encode depends on the background load; the count
        // of 1 shows that it started none of its own.
        encode(*store, 300);
        EXPECT_EQ(factory->script->calls("albert"), 1);
        EXPECT_TRUE(store->isBaseAlbertLoaded());
        // Once the model is loaded, a further start does nothing.
        store->startLoadingBaseAlbert();
        EXPECT_EQ(factory->script->calls("albert"), 1);
    }
    // Cleaned up while it loads.
    {
        const auto store = makeStore();
        store->loadIfNeeded();
        const auto gate = factory->script->holdBaseAlbert(1);
        store->startLoadingBaseAlbert();
        ASSERT_TRUE(factory->events->waitFor("albert 1 begin"));
        store->cleanup();
        gate->open();
        log.waitFor("v3 base Albert background load ended: the store was cleaned up");
        // A cleanup is an expected end, so it must not be logged as a failure.
        EXPECT_FALSE(log.contains("v3 base Albert background load failed"));
    }
    // A real failure, twice (the retry after the asset re-check fails too).
    {
        const auto store = makeStore();
        store->loadIfNeeded();
        factory->script->failBaseAlbert(2, std::make_exception_ptr(std::runtime_error("broken albert")));
        factory->script->failBaseAlbert(3, std::make_exception_ptr(std::runtime_error("broken albert")));
        store->startLoadingBaseAlbert();
        // The background load has no caller to throw to, so its error's message is reported
        // through the log.
        log.waitFor("v3 base Albert background load failed: broken albert");
        EXPECT_FALSE(store->isBaseAlbertLoaded());
    }
}

TEST_F(KokoroAneModelStoreV3Test, CleanupEndsAnEncodeWaitingForTheBaseAlbertAndTheNextLoadsAgain) {
    const auto store = makeStore();
    store->loadIfNeeded();
    const auto gate = factory->script->holdBaseAlbert(0);
    std::exception_ptr error;
    std::thread encoder([&] {
        try {
            encode(*store, 300);
        } catch (...) {
            error = std::current_exception();
        }
    });
    ASSERT_TRUE(factory->events->waitFor("albert 0 begin"));
    store->cleanup();
    gate->open();
    encoder.join();
    // The waiting encode ends with modelNotLoaded, unlike a load cut short by a cleanup, which
    // ends with CancellationError.
    expectNotLoaded([&] { std::rethrow_exception(error); }, "ANE-v3");
    EXPECT_FALSE(store->isBaseAlbertLoaded());

    store->loadIfNeeded();
    encode(*store, 300);
    EXPECT_TRUE(store->isBaseAlbertLoaded());
    // One load was discarded by the cleanup and one was made afresh; the result of the first is
    // not reused.
    EXPECT_EQ(factory->script->calls("albert"), 2);
}

// The value is compared as a whole word, ignoring case and surrounding white space: "\tno\n"
// switches off, but "offline" does not. Unset, empty and unknown values leave the generator on.
TEST(KokoroAneV3FoldedGeneratorEnvironmentTest, OnlyAnOffWordSwitchesTheGeneratorOff) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, true}, {"", true},       {"1", true},      {"yes", true},     {"offline", true},
        {"0", false},    {"false", false}, {" Off ", false}, {"\tno\n", false}, {"FALSE", false},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        ::testing::ScopedEnvironment variable("AURELON_KOKORO_FOLDED_GENERATOR", value);
        EXPECT_EQ(KokoroAneV3FoldedGeneratorEnvironment::isEnabledByEnvironment(), enabled);
    }
}

TEST_F(KokoroAneModelStoreV3Test, FailedBaseAlbertIsRetriedAfterTheAssetsAreCheckedAgain) {
    const auto store = makeStore(KokoroAneComputeUnits::defaultUnits());
    store->loadIfNeeded();
    // The store's own load already asked for the assets, so the test counts from here to see the
    // extra request alone.
    const std::size_t ensures = factory->fakeAssets.calls("ensure").size();
    factory->script->failBaseAlbert(0, std::make_exception_ptr(std::runtime_error("torn bundle")));
    store->ensureBaseAlbert();
    EXPECT_TRUE(store->isBaseAlbertLoaded());
    // The failed attempt and its retry; ensureBaseAlbert returns normally because the second one
    // worked.
    EXPECT_EQ(factory->script->calls("albert"), 2);
    const auto calls = factory->fakeAssets.calls("ensure");
    ASSERT_EQ(calls.size(), ensures + 1);
    // The default units on system 27 ask for the fold at load time, but the re-check for the base
    // Albert leaves the fold packages and the float32 vocoder out.
    EXPECT_FALSE(calls.back().foldedGenerator);
    EXPECT_FALSE(calls.back().fp32Vocoder);
    EXPECT_TRUE(log.contains("v3 base Albert failed to load (torn bundle); re-checking the pinned assets"));
    EXPECT_FALSE(log.contains("Loaded the v3 base Albert"));
}

}  // namespace
}  // namespace aurelon
