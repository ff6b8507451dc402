#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"

#include <regex>
#include <stop_token>

#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStoreTestSupport.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::dispatch::CancellationError;
using Precision = KokoroAneVocoderPrecision;

const std::string kFp16 = "KokoroVocoder.mlmodelc";
const std::string kFp32 = "KokoroVocoder_v2.mlmodelc";
const std::string kJoining = "Joining the KokoroVocoder_v2.mlmodelc load in flight";

// Automatic precision with the vocoder on the Neural Engine route: long passes need the float32
// vocoder, which the store opens on demand.
class KokoroAneModelStoreVocoderTest : public KokoroAneModelStoreTestBase {
protected:
    std::unique_ptr<KokoroAneModelStore> loadedStore(Precision precision = Precision::automatic) {
        auto store = makeStore(KokoroAneComputeUnits::aneTailCpu(), precision);
        store->loadIfNeeded();
        return store;
    }
    std::size_t fp32LoadedLines() const { return logs.count("Loaded KokoroVocoder_v2.mlmodelc (fp32) in "); }
};

TEST_F(KokoroAneModelStoreVocoderTest, LongPassesLoadTheFloat32VocoderOnce) {
    auto store = loadedStore();
    EXPECT_EQ(store->lastVocoderPrecision(), std::nullopt);
    const auto fp16 = store->vocoderModel(639);
    EXPECT_EQ(fp16, store->model(KokoroAneStage::vocoder));
    EXPECT_EQ(store->lastVocoderPrecision(), Precision::float16);
    EXPECT_EQ(probe.opens(kFp32), 0);
    EXPECT_FALSE(store->isVocoderFloat32Loaded());

    const auto fp32 = store->vocoderModel(640);
    EXPECT_EQ(fp32->url(), folder() / kFp32);
    EXPECT_EQ(fp32->configuration().computeUnits, Units::cpuAndNeuralEngine);
    EXPECT_TRUE(fp32->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(store->lastVocoderPrecision(), Precision::float32);
    EXPECT_TRUE(store->isVocoderFloat32Loaded());
    EXPECT_EQ(fp32LoadedLines(), 1u);

    // Cached: no second open, no task, no line; a short pass goes back to float16.
    EXPECT_EQ(store->vocoderModel(2000), fp32);
    EXPECT_EQ(probe.opens(kFp32), 1);
    EXPECT_EQ(fp32LoadedLines(), 1u);
    EXPECT_EQ(store->vocoderModel(10), fp16);
    EXPECT_EQ(store->lastVocoderPrecision(), Precision::float16);

    store->cleanup();
    EXPECT_EQ(store->lastVocoderPrecision(), std::nullopt);
    EXPECT_FALSE(store->isVocoderFloat32Loaded());
}

// On GPU routes and with a fixed precision no pass ever starts a background open.
TEST_F(KokoroAneModelStoreVocoderTest, GpuRoutesAndFixedPrecisionsNeverLoadInTheBackground) {
    {
        auto store = makeStore(KokoroAneComputeUnits::cpuAndGpu());
        store->loadIfNeeded();
        EXPECT_EQ(store->vocoderModel(2000)->url(), folder() / kFp16);
        EXPECT_EQ(store->lastVocoderPrecision(), Precision::float16);
    }
    auto store = loadedStore(Precision::float32);
    EXPECT_EQ(probe.opens(kFp32), 1);  // the load's vocoder stage
    for (const int frames : {10, 639, 640, 2000}) {
        EXPECT_EQ(store->vocoderModel(frames), store->model(KokoroAneStage::vocoder));
        EXPECT_EQ(store->lastVocoderPrecision(), Precision::float32);
    }
    EXPECT_EQ(store->vocoderModel(700)->url(), folder() / kFp32);
    EXPECT_EQ(probe.opens(kFp32), 1);
    EXPECT_EQ(fp32LoadedLines(), 0u);
}

TEST_F(KokoroAneModelStoreVocoderTest, AnUnloadedStoreNamesTheBundleOfThePass) {
    auto store = makeStore();
    expectNotLoaded([&] { store->vocoderModel(640); }, kFp32);
    EXPECT_EQ(store->lastVocoderPrecision(), Precision::float32);
    expectNotLoaded([&] { store->vocoderModel(639); }, kFp16);
    auto fixed = makeStore(KokoroAneComputeUnits::aneTailCpu(), Precision::float32);
    expectNotLoaded([&] { fixed->vocoderModel(700); }, kFp16);
    EXPECT_EQ(probe.opens(), 0);
}

// Two passes at once share one open and get the same model.
TEST_F(KokoroAneModelStoreVocoderTest, ConcurrentPassesShareOneOpen) {
    auto store = loadedStore();
    probe.hold(kFp32);
    auto first = std::async(std::launch::async, [&] { return store->vocoderModel(640); });
    probe.waitForArrivals(kFp32, 1);
    auto second = std::async(std::launch::async, [&] { return store->vocoderModel(1500); });
    logs.waitFor(kJoining);
    probe.release(kFp32);
    const auto model = first.get();
    EXPECT_EQ(second.get(), model);
    EXPECT_EQ(probe.opens(kFp32), 1);
    EXPECT_EQ(fp32LoadedLines(), 1u);
    EXPECT_TRUE(logs.contains("(fp32) in "));
    EXPECT_TRUE(
        logs.contains(" ms for a 640-frame pass: from 640 acoustic frames the fp16 Vocoder corrupts the "
                      "opening on the Core ML CPU path"));
}

// A float32 bundle the runtime cannot read (its program cut short after the load) is re-checked:
// a warning, the download of that bundle, a second open, and the timing line of the pass.
TEST_F(KokoroAneModelStoreVocoderTest, ACorruptBundleIsDownloadedAgainAndReopened) {
    auto store = loadedStore();
    const fs::path program = folder() / kFp32 / "model.mil";
    const std::string text = testing::readText(program);
    std::ofstream(program, std::ios::binary | std::ios::trunc) << text.substr(0, text.rfind('}'));
    hub.clearRequests();

    const auto model = store->vocoderModel(700);
    EXPECT_EQ(model->url(), folder() / kFp32);
    EXPECT_EQ(testing::readText(program), text);
    EXPECT_EQ(probe.opens(kFp32), 2);
    EXPECT_EQ(fetched(), std::multiset<std::string>{"ANE/" + kFp32});
    const std::regex warning(
        "WARN KokoroAneModelStore: KokoroVocoder_v2\\.mlmodelc failed to load \\(.+\\); "
        "re-checking the download");
    const std::regex loaded(
        "INFO KokoroAneModelStore: Loaded KokoroVocoder_v2\\.mlmodelc \\(fp32\\) in [0-9]+ ms "
        "for a 700-frame pass: from 640 acoustic frames the fp16 Vocoder corrupts the opening "
        "on the Core ML CPU path");
    int warnings = 0, loads = 0;
    for (const auto& line : logs.lines()) {
        warnings += std::regex_match(line, warning);
        loads += std::regex_match(line, loaded);
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(loads, 1);
}

// A clean-up during the float32 open: a waiting pass gets modelNotLoaded, a pass that itself stopped
// waiting gets the cancellation, and the old waiter leaves the handle of a task started after the
// clean-up alone.
TEST_F(KokoroAneModelStoreVocoderTest, CleanupDuringTheOpenReleasesItsWaiters) {
    auto store = loadedStore();
    probe.hold(kFp32);
    auto starter = std::async(std::launch::async, [&] { return store->vocoderModel(640); });
    probe.waitForArrivals(kFp32, 1);
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return store->vocoderModel(800, stop.get_token()); });
    logs.waitFor(kJoining);
    store->cleanup();
    stop.request_stop();
    EXPECT_THROW(stopped.get(), CancellationError);

    // Loaded again, a new pass starts a second task while the first is still held.
    store->loadIfNeeded();
    auto next = std::async(std::launch::async, [&] { return store->vocoderModel(900); });
    probe.waitForArrivals(kFp32, 2);
    probe.release(kFp32);  // the first task ends with its cancellation
    expectNotLoaded([&] { starter.get(); }, kFp32);

    // The second task's handle is still there: a pass now joins it.
    auto joined = std::async(std::launch::async, [&] { return store->vocoderModel(1000); });
    logs.waitFor(kJoining, 2);
    probe.release(kFp32);
    const auto model = next.get();
    EXPECT_EQ(joined.get(), model);
    EXPECT_EQ(probe.opens(kFp32), 2);
    EXPECT_EQ(fp32LoadedLines(), 1u);
}

}  // namespace
}  // namespace aurelon
