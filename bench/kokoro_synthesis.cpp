// Kokoro text to speech through the manager, with scripted stages at the real widths (Cd 640, Ct 512)
// and an English front end that takes the text as ready phonemes:
//  - BM_KokoroTextToWav: a 2,000-character text to WAV bytes (four legacy chunks of about 500 scalars).
//    real_time_factor: wall time / audio time; outside_ms_per_chunk: the time not spent in the chain
//    runs (front end, chunking, joining, WAV), per chunk, against limit_ms (1 ms), where a chain run is
//    timed as the phoneme-input synthesis of the same chunk; fastest_outside_ms_per_chunk takes the
//    quickest round of each instead of the means, which on a busy machine differ mostly by noise.
//    outside_faults_per_chunk: pages faulted in outside the chain runs, per chunk (a fresh page costs
//    several microseconds, so a few hundred a chunk would break the limit on their own). The timed
//    texts follow one untimed text, which grows the manager's WAV memory to their size once.
//  - BM_KokoroFirstStreamedChunk: time to the first streamed chunk against one chunk's chain run plus
//    the front end (first_chunk_ratio, limit 1.1).
//  - BM_KokoroStreamMemory: a 10-minute text streamed, by a manager that has loaded its models and
//    spoken nothing yet, to a reader that drops each chunk; resident memory after the last chunk
//    against that after the first (rss_growth_kb, limit 5,120), and the
//    same for the chunks run one by one without a stream (chain_rss_growth_kb). in_use_growth_kb is
//    the growth of the memory the allocator has handed out and not had back, apart from the freed
//    memory it keeps resident. warm_rss_growth_kb streams the same text again. cached_array_kb is
//    what the engine keeps of its array blocks for the next chunk after the stream. Under
//    AddressSanitizer run with ASAN_OPTIONS=quarantine_size_mb=0, or freed memory counts as resident.
// All of them run on the C allocator's default settings, as the library's users do.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/tts/kokoro/KokoroAneManager.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneConverters.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneFrontEnd.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"
#include "testing/kokoro/KokoroFiles.h"
#include "testing/kokoro/KokoroModelSet.h"

namespace {

namespace tk = testing::kokoro;
using namespace aurelon;
using Clock = std::chrono::steady_clock;

// Pages the process has faulted in so far without reading a file: fresh memory being touched.
double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string text(std::size_t characters) {
    std::string out;
    while (out.size() < characters) out += "tan sat, ask n\u00E6t. ";
    out.resize(characters);
    while (!out.empty() && (out.back() == ' ' || (out.back() & 0xC0) == 0xC0)) out.pop_back();
    return out;
}

struct Speaker {
    // Warm: every model has run once, for the speed figures. Cold: the models loaded, as an app's
    // initialize() loads them, and nothing spoken yet.
    explicit Speaker(bool warm = true) {
        ModelRegistry::setBaseURL(hub.baseURL());
        tk::ModelSetOptions options;
        options.stageOptions.dChannels = 640;
        options.stageOptions.tEnChannels = 512;
        const auto folder =
            KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::english, models.path());
        tk::writeRepository(folder, tk::Repository::english, options);
        std::ofstream(folder / "af_heart.bin", std::ios::binary | std::ios::trunc) << tk::rowMarkedVoice(1);
        auto converters = std::make_shared<KokoroAneConverters>(KokoroAneConverters::available());
        converters->englishPhonemizer = [](const KokoroAneEnglishPhonemizer&, std::string_view phonemes,
                                           const KokoroAneEnglishPhonemizer::Fallback&) {
            return std::string(phonemes);
        };
        KokoroAneModelStore::Options storeOptions;
        storeOptions.converters = converters;
        auto store = std::make_shared<KokoroAneModelStore>(
            models.path(), KokoroAneComputeUnits::aneTailCpu(), KokoroAneVariant::english,
            KokoroAneVersion::legacy, KokoroAneVocoderPrecision::automatic, false, storeOptions);
        manager = std::make_unique<KokoroAneManager>(KokoroAneVariant::english, std::nullopt, std::nullopt,
                                                     std::nullopt, store);
        if (!warm) {
            manager->store()->loadIfNeeded();
            return;
        }
        // Loads and runs everything the runs need once: the float32 vocoder of long chunks and the
        // float16 one of short chunks (a text's last chunk is often short).
        manager->synthesizeFromPhonemesDetailed(std::string(500, 'a'));
        manager->synthesizeFromPhonemesDetailed(std::string(100, 'a'));
    }
    ~Speaker() {
        manager.reset();
        ModelRegistry::clearBaseURL();
    }

    testing::LocalHub hub;
    testing::TemporaryDirectory models{"voxtil-bench-kokoro-synthesis"};
    std::unique_ptr<KokoroAneManager> manager;
};

void BM_KokoroStreamMemory(benchmark::State& state) {
    // A process's first stream: the models' working memory for the lengths it speaks grows during
    // it, the float16 vocoder's at the short last chunk included.
    Speaker speaker(false);
    // About 25 s of audio per 500-scalar chunk: 24 chunks make 10 minutes.
    const std::string input = text(24 * 505);
    const auto resident = [] {
        return static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
    };
    // Bytes the allocator has handed out and not had back.
    const auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<double>(info.uordblks + info.hblkhd);
    };
    double afterFirst = 0, afterLast = 0, audioSeconds = 0, chainAfterFirst = 0, chainAfterLast = 0;
    double inUseAfterFirst = 0, inUseAfterLast = 0, warmAfterFirst = 0, warmAfterLast = 0;
    for (auto _ : state) {
        auto stream = speaker.manager->synthesizeStreaming(input);
        std::vector<std::string> chunks;
        while (auto result = stream.next()) {
            audioSeconds += result->durationSeconds();
            if (chunks.empty()) {
                afterFirst = resident();
                inUseAfterFirst = inUse();
            }
            chunks.push_back(result->phonemes);
        }
        afterLast = resident();
        inUseAfterLast = inUse();
        // The same text again: its producer thread takes over the heap arena the first one left.
        auto again = speaker.manager->synthesizeStreaming(input);
        for (bool first = true; again.next(); first = false)
            if (first) warmAfterFirst = resident();
        warmAfterLast = resident();
        // The same chunks one by one without the stream: what the chain itself keeps.
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            benchmark::DoNotOptimize(speaker.manager->synthesizeFromPhonemesDetailed(chunks[k]));
            if (k == 0) chainAfterFirst = resident();
        }
        chainAfterLast = resident();
    }
    state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
    state.counters["rss_growth_kb"] = (afterLast - afterFirst) / 1024;
    state.counters["in_use_growth_kb"] = (inUseAfterLast - inUseAfterFirst) / 1024;
    state.counters["warm_rss_growth_kb"] = (warmAfterLast - warmAfterFirst) / 1024;
    state.counters["chain_rss_growth_kb"] = (chainAfterLast - chainAfterFirst) / 1024;
    state.counters["cached_array_kb"] = static_cast<double>(KokoroAneArrays::cachedBytes()) / 1024;
    state.counters["limit_kb"] = 5120;
}
BENCHMARK(BM_KokoroStreamMemory)->Unit(benchmark::kSecond)->Iterations(1);

void BM_KokoroTextToWav(benchmark::State& state) {
    Speaker speaker;
    const std::string input = text(2000);
    const auto front = speaker.manager->resolveFrontend(input);
    const auto chunks =
        KokoroAneManager::chunks(front.phonemes, front.punctuationSources, KokoroAneVersion::legacy,
                                 KokoroAneChunkPolicy::firstSentenceThenPacked, 62);
    double totalMs = 0, chainMs = 0, audioSeconds = 0, frontMs = 0, detailedMs = 0;
    // The quickest round of each: on a busy machine the difference of the means is mostly noise.
    double fastestTotalMs = 1e300, fastestChainMs = 1e300;
    double totalFaults = 0, chainFaults = 0;
    // One text first: the memory a manager keeps for its WAVs grows to the text's size once.
    benchmark::DoNotOptimize(speaker.manager->synthesize(input));
    for (auto _ : state) {
        const double faultsBefore = minorFaults();
        const auto start = Clock::now();
        const auto wav = speaker.manager->synthesize(input);
        const double roundMs = millisecondsSince(start);
        totalFaults += minorFaults() - faultsBefore;
        totalMs += roundMs;
        fastestTotalMs = std::min(fastestTotalMs, roundMs);
        audioSeconds += static_cast<double>(wav.size() - 44) / 2 / 24000;
        state.PauseTiming();
        const auto frontStart = Clock::now();
        benchmark::DoNotOptimize(speaker.manager->resolveFrontend(input));
        frontMs += millisecondsSince(frontStart);
        const auto detailedStart = Clock::now();
        benchmark::DoNotOptimize(speaker.manager->synthesizeDetailed(input));
        detailedMs += millisecondsSince(detailedStart);
        double roundChainMs = 0;
        for (const auto& chunk : chunks) {
            const double chainFaultsBefore = minorFaults();
            const auto chainStart = Clock::now();
            benchmark::DoNotOptimize(speaker.manager->synthesizeFromPhonemesDetailed(chunk.phonemes));
            roundChainMs += millisecondsSince(chainStart);
            chainFaults += minorFaults() - chainFaultsBefore;
        }
        chainMs += roundChainMs;
        fastestChainMs = std::min(fastestChainMs, roundChainMs);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["real_time_factor"] = totalMs / 1000.0 / audioSeconds;
    state.counters["outside_ms_per_chunk"] = (totalMs - chainMs) / n / static_cast<double>(chunks.size());
    state.counters["fastest_outside_ms_per_chunk"] =
        (fastestTotalMs - fastestChainMs) / static_cast<double>(chunks.size());
    state.counters["limit_ms"] = 1;
    state.counters["outside_faults_per_chunk"] =
        (totalFaults - chainFaults) / n / static_cast<double>(chunks.size());
    state.counters["front_end_ms"] = frontMs / n;
    state.counters["wav_ms"] = (totalMs - detailedMs) / n;
}
BENCHMARK(BM_KokoroTextToWav)->Unit(benchmark::kMillisecond);

void BM_KokoroFirstStreamedChunk(benchmark::State& state) {
    Speaker speaker;
    const std::string input = text(2000);
    double firstMs = 0, referenceMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto stream = speaker.manager->synthesizeStreaming(input);
        const auto first = stream.next();
        firstMs += millisecondsSince(start);
        stream.cancel();
        state.PauseTiming();
        const auto frontStart = Clock::now();
        benchmark::DoNotOptimize(speaker.manager->resolveFrontend(input));
        const double frontMs = millisecondsSince(frontStart);
        const auto chainStart = Clock::now();
        if (first) benchmark::DoNotOptimize(speaker.manager->synthesizeFromPhonemesDetailed(first->phonemes));
        referenceMs += frontMs + millisecondsSince(chainStart);
        state.ResumeTiming();
    }
    state.counters["first_chunk_ms"] = firstMs / static_cast<double>(state.iterations());
    state.counters["first_chunk_ratio"] = firstMs / referenceMs;
    state.counters["limit_ratio"] = 1.1;
}
BENCHMARK(BM_KokoroFirstStreamedChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
