// PocketTTS sessions:
//  - Stateful placement, 24 layers: restoring a voice snapshot (2 × 24 × 1 MiB of half-precision
//    cache) into the model state, target under 10 ms; and a stateful session's real-time factor
//    ("realTime", seconds of audio per second of work) over a stateful model of the real widths
//    (its layers, flow MLP and Mimi decoder those of the cache-model benchmarks below), and the time
//    per frame ("frameMs").
//  - Cache-model session with real-width models (6 and 24 layers): a chunk's start (clone of the voice
//    cache plus the text prefill) up to its first frame of an enqueued text ("firstFrameMs"), and how long
//    cancel() takes mid-chunk ("cancelMs", target within one model call).
//  - Memory: resident growth of a session over 100 utterances after the first ("growthMB", target
//    within 5 MB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "aurelon/tts/pockettts/assets/PocketTtsResourceDownloader.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/PocketTtsPack.h"
#include "testing/pockettts/RealWidthPack.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
namespace synth = aurelon::PocketTtsSynthesizer;
using aurelon::PocketTtsLanguage;
using aurelon::PocketTtsModelPlacement;
using Clock = std::chrono::steady_clock;

struct Pack {
    testing::TemporaryDirectory tmp{"voxtil-bench-pocket-session"};
    std::unique_ptr<aurelon::PocketTtsModelStore> store;
    PocketTtsLanguage language;

    Pack(int layers, PocketTtsModelPlacement placement)
        : language(layers == 24 ? PocketTtsLanguage::french24L : PocketTtsLanguage::english) {
        const fs::path cache = tmp / "cache";
        const fs::path repo = aurelon::PocketTtsResourceDownloader::repositoryDirectory(cache);
        const bool stateful = placement == PocketTtsModelPlacement::aneState;
        const fs::path root = tp::writePack(repo, {.language = language,
                                                   .ane = false,
                                                   .aneState = stateful,
                                                   .extras = false,
                                                   .eosPosition = 100000});
        tp::writeSharedFiles(repo);
        if (stateful)
            tp::writeRealWidthStateModels(root, layers, 100000);
        else
            tp::writeRealWidthModels(root, layers);
        store = std::make_unique<aurelon::PocketTtsModelStore>(language, cache,
                                                               aurelon::PocketTtsPrecision::fp16, placement);
        store->loadIfNeeded();
    }
    static Pack& of(int layers, PocketTtsModelPlacement placement) {
        static std::map<std::pair<int, int>, std::unique_ptr<Pack>> packs;
        auto& pack = packs[{layers, static_cast<int>(placement)}];
        if (!pack) pack = std::make_unique<Pack>(layers, placement);
        return *pack;
    }
    std::shared_ptr<aurelon::PocketTtsSession> session() {
        const auto voice = store->voiceData("alba");
        return synth::withModelStore(*store, [&] { return synth::makeSession(*voice, 0.7f, 1, language); });
    }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Eight words: (8 + 2) × 12.5 = 125 frames without end of speech.
const std::string kSentence = "One two three four five six seven eight.";

void BM_PocketTtsStateSnapshotRestore(benchmark::State& state) {
    Pack& pack = Pack::of(24, PocketTtsModelPlacement::aneState);
    aurelon::PocketTtsStateEngine engine(pack.store->stateModels(), 24);
    aurelon::PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 100;
    voice.layers.assign(24, {std::vector<float>(100 * 2048, 0.5f), 100});
    const auto snapshot = aurelon::PocketTtsStateEngine::fp16Snapshot(voice, 24);
    for (auto _ : state) engine.reset(snapshot);
    state.counters["MiB"] = 2.0 * 24;
}
BENCHMARK(BM_PocketTtsStateSnapshotRestore)->Unit(benchmark::kMillisecond);

void BM_PocketTtsStateSession(benchmark::State& state) {
    Pack& pack = Pack::of(static_cast<int>(state.range(0)), PocketTtsModelPlacement::aneState);
    double audio = 0, work = 0;
    for (auto _ : state) {
        const auto session = pack.session();
        auto frames = session->frames();
        const auto start = Clock::now();
        session->enqueue(kSentence);
        session->finish();
        int count = 0;
        while (frames.next()) ++count;
        work += std::chrono::duration<double>(Clock::now() - start).count();
        audio += count * 0.08;
    }
    state.counters["realTime"] = audio / work;
    state.counters["frameMs"] = 1e3 * work / (audio / 0.08);
}
BENCHMARK(BM_PocketTtsStateSession)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PocketTtsSessionChunkStart(benchmark::State& state) {
    Pack& pack = Pack::of(static_cast<int>(state.range(0)), PocketTtsModelPlacement::gpu);
    double first = 0, cancel = 0;
    int rounds = 0;
    for (auto _ : state) {
        // A new session per round: the chunk start is measured from the text's arrival.
        const auto fresh = pack.session();
        auto stream = fresh->frames();
        const auto start = Clock::now();
        fresh->enqueue(kSentence);
        if (!stream.next()) state.SkipWithError("no frame");
        first += ms(Clock::now() - start);
        const auto before = Clock::now();
        fresh->cancel();
        cancel += ms(Clock::now() - before);
        ++rounds;
    }
    state.counters["firstFrameMs"] = first / rounds;
    state.counters["cancelMs"] = cancel / rounds;
}
BENCHMARK(BM_PocketTtsSessionChunkStart)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PocketTtsSessionMemory(benchmark::State& state) {
    const auto placement = static_cast<PocketTtsModelPlacement>(state.range(0));
    Pack& pack = Pack::of(6, placement);
    for (auto _ : state) {
        const auto session = pack.session();
        auto frames = session->frames();
        double afterFirst = 0;
        for (int u = 0; u < 101; ++u) {
            session->enqueue("One two.");
            // 50 frames per utterance; read them as they come.
            for (int f = 0; f < 50; ++f)
                if (!frames.next()) break;
            if (u == 0) afterFirst = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
        }
        session->cancel();
        state.counters["growthMB"] =
            (static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) - afterFirst) / 1e6;
    }
}
BENCHMARK(BM_PocketTtsSessionMemory)
    ->Arg(static_cast<int>(PocketTtsModelPlacement::gpu))
    ->Arg(static_cast<int>(PocketTtsModelPlacement::aneState))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
