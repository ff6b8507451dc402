#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"

#include <regex>
#include <stop_token>

#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStoreTestSupport.h"
#include "platform/coreml/MLModelError.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::dispatch::CancellationError;

const std::string kAlbert = "KokoroAlbert.mlmodelc";
const std::string kFp16 = "KokoroVocoder.mlmodelc";
const std::string kFp32 = "KokoroVocoder_v2.mlmodelc";
const std::string kInfo = "INFO KokoroAneModelStore: ";

using KokoroAneModelStoreTest = KokoroAneModelStoreTestBase;

TEST(KokoroAneModelStoreNamesTest, StageBundlesFollowThePrecision) {
    using Store = KokoroAneModelStore;
    const std::string names[] = {"KokoroAlbert.mlmodelc",    "KokoroPostAlbert.mlmodelc",
                                 "KokoroAlignment.mlmodelc", "KokoroProsody_v2.mlmodelc",
                                 "KokoroNoise_v2.mlmodelc",  kFp16,
                                 "KokoroTail_v2.mlmodelc"};
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        EXPECT_EQ(Store::bundleName(stage, KokoroAneVocoderPrecision::automatic), names[stage.value()]);
        EXPECT_EQ(Store::bundleName(stage, KokoroAneVocoderPrecision::float16), names[stage.value()]);
    }
    EXPECT_EQ(Store::bundleName(KokoroAneStage::vocoder, KokoroAneVocoderPrecision::float32), kFp32);
    EXPECT_EQ(Store::bundleName(KokoroAneStage::tail, KokoroAneVocoderPrecision::float32),
              "KokoroTail_v2.mlmodelc");
}

// A bundle that is not there is modelNotLoaded with its name; one the runtime cannot read gives the
// runtime's own error.
TEST(KokoroAneModelStoreNamesTest, OpenModelNamesAMissingBundleAndPassesRuntimeErrors) {
    testing::TemporaryDirectory folder{"voxtil-kokoro-open"};
    expectNotLoaded(
        [&] {
            KokoroAneModelStore::openModel(kAlbert, folder.path(), platform::coreml::MLComputeUnits::all);
        },
        kAlbert);
    fs::create_directories(folder / kAlbert);
    EXPECT_THROW(
        KokoroAneModelStore::openModel(kAlbert, folder.path(), platform::coreml::MLComputeUnits::all),
        platform::coreml::MLModelError);
}

// A first load downloads the repository (with the float32 vocoder when it may run), opens the seven
// stages with their units and low-precision accumulation, logs each step, and fetches the default
// voice; a second call does nothing.
TEST_F(KokoroAneModelStoreTest, LoadsTheSevenStagesWithTheirUnits) {
    const KokoroAneComputeUnits units(Units::cpuAndNeuralEngine, Units::cpuOnly, Units::all, Units::cpuAndGPU,
                                      Units::cpuOnly, Units::cpuAndNeuralEngine, Units::all);
    auto store = makeStore(units);
    EXPECT_FALSE(store->isLoaded());
    store->loadIfNeeded();
    ASSERT_TRUE(store->isLoaded());
    EXPECT_EQ(probe.opens(), 7);
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        SCOPED_TRACE(std::string(stage.rawValue()));
        const auto model = store->model(stage);
        EXPECT_EQ(model->url(), folder() / std::string(stage.bundleName()));
        EXPECT_EQ(model->configuration().computeUnits, units.units(stage));
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_EQ(store->vocabulary().map().size(), tk::vocabEntries().size());
    EXPECT_EQ(fetched().count("ANE/" + kFp32), 1u);

    std::vector<std::string> lines;
    for (const auto& line : logs.lines())
        if (line.find("KokoroAneModelStore:") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kInfo + KokoroAneVocoderPrecision(KokoroAneVocoderPrecision::automatic)
                                    .loadDescription(Units::cpuAndNeuralEngine));
    EXPECT_EQ(lines[1], kInfo + "Loading 7 KokoroAne CoreML models from " + folder().string() + "...");
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        const std::regex opened(kInfo + "  loaded " + std::string(stage.bundleName()) +
                                " in [0-9]+\\.[0-9] ms");
        EXPECT_TRUE(std::regex_match(lines[2 + stage.value()], opened)) << lines[2 + stage.value()];
    }
    EXPECT_EQ(logs.countTimed(kInfo + "All 7 KokoroAne models loaded in "), 1u);
    EXPECT_EQ(lines[10], kInfo + "Loaded vocab (" + std::to_string(tk::vocabEntries().size()) + " entries)");
    EXPECT_EQ(lines[11], kInfo + "Loaded voice pack 'af_heart'");

    hub.clearRequests();
    logs.clear();
    store->loadIfNeeded();
    EXPECT_EQ(probe.opens(), 7);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.lines().empty());
}

// The float32 vocoder is fetched with the rest only when a pass may run it; a float32 store opens it
// as its vocoder stage, though an unloaded store names the float16 bundle for that stage.
TEST_F(KokoroAneModelStoreTest, TheFloat32VocoderIsFetchedOnlyWhenItMayRun) {
    {
        auto store = makeStore(KokoroAneComputeUnits::cpuAndGpu());
        store->loadIfNeeded();
        EXPECT_EQ(fetched().count("ANE/" + kFp32), 0u);
        EXPECT_EQ(fetched().count("ANE/" + kFp16), 1u);
        EXPECT_FALSE(fs::exists(folder() / kFp32));
        EXPECT_EQ(probe.opens(kFp32), 0);
    }
    hub.clearRequests();
    auto store = makeStore(KokoroAneComputeUnits::cpuAndGpu(), KokoroAneVocoderPrecision::float32);
    expectNotLoaded([&] { store->model(KokoroAneStage::vocoder); }, kFp16);
    store->loadIfNeeded();
    EXPECT_EQ(fetched(), std::multiset<std::string>{"ANE/" + kFp32});
    EXPECT_EQ(store->model(KokoroAneStage::vocoder)->url(), folder() / kFp32);
    EXPECT_EQ(probe.opens(kFp32), 1);
    EXPECT_TRUE(
        logs.contains("Vocoder precision float32 (KokoroVocoder_v2.mlmodelc): requested by the caller"));
}

// Before a load, and after a clean-up, every lookup names what is missing.
TEST_F(KokoroAneModelStoreTest, AnUnloadedStoreNamesWhatIsMissing) {
    auto store = makeStore();
    const auto check = [&] {
        EXPECT_FALSE(store->isLoaded());
        for (const KokoroAneStage stage : KokoroAneStage::allCases())
            expectNotLoaded([&] { store->model(stage); }, std::string(stage.bundleName()));
        expectNotLoaded([&] { store->vocabulary(); }, "vocab.json");
        expectNotLoaded([&] { store->voicePack("af_heart"); }, "voice pack (repo not initialized)");
    };
    check();
    store->loadIfNeeded();
    // Clean-up also hands back the array blocks kept for the next chunk.
    KokoroAneArrays::makeArray(std::vector<std::int64_t>{1, 512, 1000}, KokoroAneArrays::DataType::float16,
                               KokoroAneArrays::InputAllocation::exact);
    EXPECT_GT(KokoroAneArrays::cachedBytes(), 0u);
    store->cleanup();
    EXPECT_EQ(KokoroAneArrays::cachedBytes(), 0u);
    check();
    EXPECT_EQ(hub.requests("af_heart").size(), 1u);
    // Loaded again from the cache: the same seven opens, no download.
    hub.clearRequests();
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(probe.opens(), 14);
    EXPECT_TRUE(hub.requests("/resolve/").empty());
}

// A vocabulary with an id the models' token embedding has no row for is refused when the store
// loads, before anything is committed; the models would otherwise take it as an input id (a
// negative one reading a row from the far end of the table).
TEST_F(KokoroAneModelStoreTest, AVocabularyWithAnIdPastTheModelsTokensIsRefused) {
    auto store = makeStore();
    store->loadIfNeeded();
    store->cleanup();
    for (const std::string id : {"-1", "178", "4294967296"}) {
        SCOPED_TRACE(id);
        std::ofstream(folder() / "vocab.json", std::ios::trunc) << R"({" ": 16, "a": 43, "t": )" + id + "}";
        const auto error = kokoroError([&] { store->loadIfNeeded(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KokoroAneError::Kind::vocabParseFailed);
        EXPECT_EQ(error->text(), "id " + id + " of \"t\" is outside the model's token ids 0...177");
        EXPECT_FALSE(store->isLoaded());
        expectNotLoaded([&] { store->vocabulary(); }, "vocab.json");
    }
    std::ofstream(folder() / "vocab.json", std::ios::trunc) << R"({" ": 16, "a": 43, "t": 177})";
    store->loadIfNeeded();
    EXPECT_EQ(store->vocabulary().encode("at"), (std::vector<std::int32_t>{0, 43, 177, 0}));
}

// Two callers of one load share its opens; when it fails both get its error, nothing is committed,
// and the next call loads afresh.
TEST_F(KokoroAneModelStoreTest, ConcurrentCallersShareOneLoadAndItsError) {
    auto store = makeStore();
    store->loadIfNeeded();
    store->cleanup();
    const fs::path prosody = folder() / "KokoroProsody_v2.mlmodelc";
    const std::string program = testing::readText(prosody / "model.mil");
    addUnknownOp(prosody);
    probe.reset();
    probe.hold(kAlbert);

    auto first = async([&] { store->loadIfNeeded(); });
    probe.waitForArrivals(kAlbert, 1);
    auto second = async([&] { store->loadIfNeeded(); });
    logs.waitFor("Joining the Kokoro model load in flight");
    probe.release(kAlbert);
    std::string messages[2];
    int index = 0;
    for (auto* caller : {&first, &second}) {
        try {
            caller->get();
            ADD_FAILURE() << "the load succeeded";
        } catch (const platform::coreml::MLModelError& error) {
            messages[index] = error.what();
        }
        ++index;
    }
    EXPECT_NE(messages[0].find("no_such_op"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(probe.opens(), 4);  // up to the failing prosody stage, once
    EXPECT_FALSE(store->isLoaded());
    expectNotLoaded([&] { store->model(KokoroAneStage::albert); }, kAlbert);

    std::ofstream(prosody / "model.mil", std::ios::binary | std::ios::trunc) << program;
    probe.release(kAlbert);
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(probe.opens(), 11);
}

// A clean-up during a load returns at once; the load ends with the cancellation at its next check
// and commits nothing; a caller arriving after the clean-up joins that load and gets the same
// cancellation; the next call loads afresh.
TEST_F(KokoroAneModelStoreTest, CleanupDuringALoadCancelsIt) {
    auto store = makeStore();
    probe.hold(kAlbert);
    auto first = async([&] { store->loadIfNeeded(); });
    probe.waitForArrivals(kAlbert, 1);
    store->cleanup();
    auto late = async([&] { store->loadIfNeeded(); });
    logs.waitFor("Joining the Kokoro model load in flight");
    probe.release(kAlbert);
    EXPECT_THROW(first.get(), CancellationError);
    EXPECT_THROW(late.get(), CancellationError);
    EXPECT_EQ(probe.opens(), 1);
    EXPECT_FALSE(store->isLoaded());
    expectNotLoaded([&] { store->vocabulary(); }, "vocab.json");

    probe.release(kAlbert);
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(probe.opens(), 8);
}

// A caller that stops waiting leaves with the cancellation; the load goes on and commits for others.
TEST_F(KokoroAneModelStoreTest, ACallerThatStopsWaitingLeavesTheLoadRunning) {
    auto store = makeStore();
    probe.hold(kAlbert);
    auto first = async([&] { store->loadIfNeeded(); });
    probe.waitForArrivals(kAlbert, 1);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(store->loadIfNeeded(stop.get_token()), CancellationError);
    probe.release(kAlbert);
    first.get();
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(probe.opens(), 7);
}

// Voices: fetched once per id, an unknown id is voiceNotFound.
TEST_F(KokoroAneModelStoreTest, VoicesAreFetchedOnceAndUnknownOnesNamed) {
    auto store = makeStore();
    store->loadIfNeeded();
    // Published after the repository download, so only the voice fetch brings it.
    tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin");
    hub.clearRequests();
    const auto first = store->voicePack("af_bella");
    const auto second = store->voicePack("af_bella");
    EXPECT_EQ(&first.storage(), &second.storage());
    EXPECT_EQ(first.storage()[256 * 3 + 5], tk::voiceValue(3, 5));
    EXPECT_EQ(fetched(), std::multiset<std::string>{"ANE/af_bella.bin"});
    EXPECT_EQ(logs.count("Loaded voice pack 'af_bella'"), 1u);

    const auto error = kokoroError([&] { store->voicePack("af_nobody"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::voiceNotFound);
    EXPECT_EQ(error->text(), "af_nobody");
}

// A default voice that cannot be fetched fails its load's callers but leaves the store loaded: the
// next load returns at once, so a synthesis with another voice is not failed by it, and the voice is
// fetched again when it is asked for.
TEST_F(KokoroAneModelStoreTest, AFailedDefaultVoiceFailsOnlyItsLoadAndIsFetchedWhenAskedFor) {
    tk::serveBinaryVoice(hub, tk::Repository::english, "af_heart.bin", "not a voice");
    tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin");
    auto store = makeStore();
    const auto error = kokoroError([&] { store->loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(probe.opens(), 7);

    hub.clearRequests();
    EXPECT_NO_THROW(store->loadIfNeeded());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store->voicePack("af_bella").storage()[7], tk::voiceValue(0, 7));

    // Still broken when asked for; once served, it arrives with one fetch.
    EXPECT_TRUE(kokoroError([&] { store->voicePack("af_heart"); }));
    tk::serveBinaryVoice(hub, tk::Repository::english, "af_heart.bin");
    hub.clearRequests();
    EXPECT_EQ(store->voicePack("af_heart").storage()[7], tk::voiceValue(0, 7));
    EXPECT_EQ(fetched(), std::multiset<std::string>{"ANE/af_heart.bin"});
    EXPECT_EQ(probe.opens(), 7);
}

}  // namespace
}  // namespace aurelon
