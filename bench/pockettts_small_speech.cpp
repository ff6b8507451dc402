// Small PocketTTS speech through the manager and its sessions, on the engine's scripted pack of the
// 18M packs' cost (width 512, 6 layers of 8 key/value heads × 64, 512 cache slots, 1,920-sample frames).
//  - First audio of a streaming session, from enqueue to the first frame ("firstAudioMs"), against one
//    prefill of the same prompt plus one frame on a bare engine ("prefillPlusFrameMs"): the difference
//    ("slackMs") must stay under 2 ms.
//  - synthesizeSamples in frames per second ("framesPerSecond"), against the 12.5 frames a second of
//    real time ("realTime" above 1 needed).
//  - The session's own work per frame, outside the engine ("sessionUs", target under 20 µs): a frame
//    through a session less a frame of the bare engine, both on the light script.
//  - The clean-up filter over 60 s of 24 kHz audio: under 10 ms.
//  - Memory: heap and resident growth over ten whole sessions after a first one ("heapGrowthMB",
//    "residentGrowthMB", within 1 MB): an ended session gives back its engine and frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallManager.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallSession.h"
#include "bench/HeapCounter.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPackModels.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using aurelon::PocketTtsSmallConstants;
using aurelon::PocketTtsSmallEngine;
using aurelon::PocketTtsSmallManager;
using aurelon::PocketTtsSmallMimiPrecision;
using aurelon::PocketTtsSmallModels;
using Clock = std::chrono::steady_clock;

constexpr tp::SmallPackDims dims{.dModel = 512,
                                 .numLayers = 6,
                                 .numKvHeads = 8,
                                 .headDim = 64,
                                 .ldim = 32,
                                 .textVocab = 64,
                                 .kvCacheLen = 512,
                                 .condPrefillTMax = 64,
                                 .mimiCapacity = 48,
                                 .mimiTokensPerFrame = 4,
                                 .frameSize = 1920};
constexpr double kRealTimeFrames = 12.5;
// Three words: a budget of 62 frames, no end of speech in the script.
constexpr const char* kText = "hello world the";

const fs::path& pack(bool cost) {
    static const testing::TemporaryDirectory folder{"voxtil-bench-small-speech"};
    static std::map<bool, fs::path> packs;
    auto& path = packs[cost];
    if (path.empty())
        path = tp::writeSmallPackWithModels(tp::SmallPack(dims), folder / (cost ? "cost" : "light"),
                                            {.cost = cost});
    return path;
}

std::unique_ptr<PocketTtsSmallManager> manager(bool cost) {
    auto loaded = std::make_unique<PocketTtsSmallManager>();
    loaded->load(pack(cost));
    return loaded;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One prefill of the prompt on top of the voice and one frame, on a bare engine.
double prefillPlusFrameMs(bool cost) {
    const auto constants = std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(pack(cost)));
    PocketTtsSmallEngine engine(
        PocketTtsSmallModels(pack(cost), platform::coreml::MLComputeUnits::all, PocketTtsSmallMimiPrecision::fp16Fused),
        constants);
    const auto voice = engine.fp16Snapshot(constants->loadVoice("alba"));
    const auto prompt = aurelon::PocketTtsSynthesizer::normalizeText(kText, false, aurelon::PocketTtsLanguage::english);
    const std::vector<int> tokens = constants->tokenizer.encode(prompt.text);
    const std::vector<float> rows = constants->embed(tokens);
    const std::vector<float> noise(static_cast<std::size_t>(dims.ldim), 0.1f);
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        engine.beginUtterance();
        const Clock::time_point start = Clock::now();
        engine.reset(voice);
        engine.prefill(rows, static_cast<std::int64_t>(tokens.size()));
        benchmark::DoNotOptimize(engine.generateDecodeFrame(constants->bosEmbedding, noise));
        best = std::min(best, millisecondsSince(start));
    }
    return best;
}

void BM_PocketTtsSmallFirstAudio(benchmark::State& state) {
    const auto speaker = manager(true);
    const double reference = prefillPlusFrameMs(true);
    double total = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto session = speaker->makeSession(std::nullopt, 0.7f, 1);
        auto frames = session->frames();
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        session->enqueue(kText);
        benchmark::DoNotOptimize(frames.next());
        total += millisecondsSince(start);
        ++rounds;
        state.PauseTiming();
        session->cancel();
        state.ResumeTiming();
    }
    const double firstAudio = total / static_cast<double>(std::max<std::int64_t>(rounds, 1));
    state.counters["firstAudioMs"] = firstAudio;
    state.counters["prefillPlusFrameMs"] = reference;
    state.counters["slackMs"] = firstAudio - reference;
}
BENCHMARK(BM_PocketTtsSmallFirstAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PocketTtsSmallSynthesizeSamples(benchmark::State& state) {
    const auto speaker = manager(true);
    std::int64_t frames = 0;
    for (auto _ : state) {
        const std::vector<float> samples = speaker->synthesizeSamples(kText, std::nullopt, 0.7f, 1, true);
        frames += static_cast<std::int64_t>(samples.size()) / dims.frameSize;
    }
    state.counters["framesPerSecond"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["realTime"] =
        benchmark::Counter(static_cast<double>(frames) / kRealTimeFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PocketTtsSmallSynthesizeSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per frame: a whole streamed text on the light script, less the same number of bare engine frames.
void BM_PocketTtsSmallSessionWork(benchmark::State& state) {
    const auto speaker = manager(false);
    const auto constants = std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(pack(false)));
    PocketTtsSmallEngine engine(PocketTtsSmallModels(pack(false), platform::coreml::MLComputeUnits::all,
                                                     PocketTtsSmallMimiPrecision::fp16Fused),
                                constants);
    const auto voice = engine.fp16Snapshot(constants->loadVoice("alba"));
    const auto prompt = aurelon::PocketTtsSynthesizer::normalizeText(kText, false, aurelon::PocketTtsLanguage::english);
    const std::vector<int> tokens = constants->tokenizer.encode(prompt.text);
    const std::vector<float> rows = constants->embed(tokens);
    const std::vector<float> noise(static_cast<std::size_t>(dims.ldim), 0.1f);
    double sessionSeconds = 0, engineSeconds = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        auto stream = speaker->synthesizeStreaming(kText, std::nullopt, 0.7f, 1);
        std::int64_t count = 0;
        while (stream.next()) ++count;
        sessionSeconds += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        engine.beginUtterance();
        engine.reset(voice);
        engine.prefill(rows, static_cast<std::int64_t>(tokens.size()));
        std::vector<float> latent = constants->bosEmbedding;
        for (std::int64_t k = 0; k < count; ++k) latent = engine.generateDecodeFrame(latent, noise).latent;
        engineSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        frames += count;
    }
    state.counters["sessionUs"] = (sessionSeconds - engineSeconds) * 1e6 / static_cast<double>(std::max<std::int64_t>(frames, 1));
}
BENCHMARK(BM_PocketTtsSmallSessionWork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PocketTtsSmallDeEss60s(benchmark::State& state) {
    std::vector<float> audio(24000 * 60);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * std::sin(0.37f * static_cast<float>(i % 1000));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<float> samples = audio;
        state.ResumeTiming();
        PocketTtsSmallManager::deEss(samples);
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_PocketTtsSmallDeEss60s)->Unit(benchmark::kMillisecond);

void BM_PocketTtsSmallSessionMemory(benchmark::State& state) {
    const auto speaker = manager(false);
    // One whole session, read to its end; returns once the session itself is gone.
    const auto speakOnce = [&] {
        std::weak_ptr<aurelon::PocketTtsSmallSession> weak;
        {
            const auto session = speaker->makeSession(std::nullopt, 0.7f, 1);
            weak = session;
            auto frames = session->frames();
            session->enqueue(kText);
            session->finish();
            while (frames.next()) {
            }
        }
        while (!weak.expired()) std::this_thread::yield();
    };
    for (auto _ : state) {
        speakOnce();  // the voice prepared, the pools warm
        const auto heap = heapcounter::liveBytes.load();
        const auto resident = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
        for (int i = 0; i < 10; ++i) speakOnce();
        state.counters["heapGrowthMB"] = static_cast<double>(heapcounter::liveBytes.load() - heap) / 1e6;
        state.counters["residentGrowthMB"] =
            (static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) - resident) / 1e6;
    }
}
BENCHMARK(BM_PocketTtsSmallSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
