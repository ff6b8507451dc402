#pragma once

// Memory of one speech-token synthesis (Chatterbox, Chatterbox Nano), for the benchmark programs that
// include this header (it brings bench/HeapCounter.h): the resident peak during a synthesis above the
// level before it, less what the pipeline must hold anyway (prefill key/value outputs, the decode
// state, the flow and vocoder inputs and outputs at their bucket sizes), and what stays resident and
// on the heap afterwards, once the synthesis's working memory is given back as the managers do.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "bench/HeapCounter.h"
#include "bench/ResidentMemory.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/ProcessInfo.h"

namespace speechtokenmemory {

constexpr double kMB = 1024.0 * 1024.0;

// Bytes of the flow's and the vocoder's arrays at buckets of `tokens` and `melFrames`: "tokens",
// "prompt_feat", "embedding", "z" and "mel" out; "mel", "phase_vec", "noise" and "audio" out.
constexpr std::int64_t stageArrayBytes(std::int64_t tokens, std::int64_t melFrames) {
    constexpr std::int64_t bands = 80, embedding = 192, harmonics = 9, samplesPerFrame = 480;
    const std::int64_t flow = tokens + 3 * bands * melFrames + embedding;
    const std::int64_t vocoder = 2 * bands * melFrames + harmonics + harmonics * melFrames * samplesPerFrame +
                                 melFrames * samplesPerFrame;
    return 4 * (flow + vocoder);
}

// Bytes of the prefill's "kv_k" and "kv_v" outputs (`outputBytes` per value) and of the fp16 decode
// state, for `rows` rows over `slots` positions.
constexpr std::int64_t cacheBytes(const aurelon::ChatterboxDimensions& d, std::int64_t rows,
                                  std::int64_t slots, std::int64_t outputBytes) {
    const std::int64_t values = 2 * d.layerCount * rows * d.kvHeads * slots * d.headDim;
    return values * outputBytes + values * 2;
}

inline double residentMB() {
    return static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) / kMB;
}

// The anonymous part (heap, arrays, thread stacks; not the code and library pages first run).
inline double anonymousMB() {
    return static_cast<double>(residentmemory::anonymousBytes()) / kMB;
}


inline double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

inline double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `synthesize` once cold (nothing of an earlier run or benchmark pooled) and then `release`, as
// the managers do when a synthesis ends (the models' idle working memory and the pooled arrays go
// back; it returns the bytes given back); then, per iteration, a synthesis after a release and one
// after none, so what faulting the given-back pages in again costs shows. Model arrays live outside
// the heap counter (aligned blocks), so the peak is the resident one. Counters:
// "residentPeakMB": the cold run's resident high-water mark above the level before it (models
// loaded); "arraysMB": `accountedBytes`; "peakAboveArraysMB": the first less the second;
// "firstRunResidentGrowthMB": resident after the cold run less before it, before the release;
// "afterReleaseMB" ("afterReleaseAnonymousMB"): resident (anonymous) after the cold run and the
// release less before the run: what a synthesis leaves with an idle engine;
// "releasedMB": what a release gave back after a warm run; "warmAfterReleaseMB": resident after the
// warm runs and their releases less after the first release (the first synthesis also brings in
// what the process keeps on its own once it has run one: code pages, the BLAS threads' buffers);
// "afterReleaseMs", "keptMs": a warm synthesis after a release and after none (the benchmark's time
// is their sum); "afterReleaseMinorFaults", "keptMinorFaults": the page faults each took;
// "warmResidentPeakMB": a warm run's peak after a release;
// "heapPeakMB", "heapAfterMB": what went through operator new (host vectors and the like).
template <class Synthesize, class Release>
void measure(benchmark::State& state, std::int64_t accountedBytes, const Synthesize& synthesize,
             const Release& release) {
    const auto peakMB = [] {
        return static_cast<double>(platform::foundation::ProcessInfo::peakResidentMemory()) / kMB;
    };
    // What earlier benchmarks of the program left pooled or free on the heap goes first, so the cold
    // run starts from nothing kept.
    platform::coreml::releaseUnusedMemory();
    if (!residentmemory::resetPeak()) {
        state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
        return;
    }
    const double coldBefore = residentMB(), coldAnonymous = anonymousMB();
    synthesize();
    const double coldPeak = peakMB() - coldBefore;
    const double firstGrowth = residentMB() - coldBefore;
    release();
    const double settled = residentMB();
    state.counters["afterReleaseMB"] = settled - coldBefore;
    state.counters["afterReleaseAnonymousMB"] = anonymousMB() - coldAnonymous;
    std::int64_t heapPeak = 0, heapAfter = 0;
    double warmPeak = 0, released = 0, afterReleaseMs = 0, keptMs = 0, afterReleaseFaults = 0,
           keptFaults = 0;
    for (auto _ : state) {
        residentmemory::resetPeak();
        const double before = residentMB();
        const std::int64_t start = heapcounter::startPeak();
        double faults = minorFaults();
        auto clock = std::chrono::steady_clock::now();
        synthesize();
        afterReleaseMs += millisecondsSince(clock);
        afterReleaseFaults += minorFaults() - faults;
        heapPeak = std::max(heapPeak, heapcounter::peakSince(start));
        heapAfter = std::max(heapAfter, heapcounter::liveBytes.load() - start);
        warmPeak = std::max(warmPeak, peakMB() - before);
        faults = minorFaults();
        clock = std::chrono::steady_clock::now();
        synthesize();
        keptMs += millisecondsSince(clock);
        keptFaults += minorFaults() - faults;
        released = static_cast<double>(release()) / kMB;
    }
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double accounted = static_cast<double>(accountedBytes) / kMB;
    state.counters["residentPeakMB"] = coldPeak;
    state.counters["arraysMB"] = accounted;
    state.counters["peakAboveArraysMB"] = coldPeak - accounted;
    state.counters["firstRunResidentGrowthMB"] = firstGrowth;
    state.counters["releasedMB"] = released;
    state.counters["warmAfterReleaseMB"] = residentMB() - settled;
    state.counters["afterReleaseMs"] = afterReleaseMs / runs;
    state.counters["keptMs"] = keptMs / runs;
    state.counters["afterReleaseMinorFaults"] = afterReleaseFaults / runs;
    state.counters["keptMinorFaults"] = keptFaults / runs;
    state.counters["warmResidentPeakMB"] = warmPeak;
    state.counters["heapPeakMB"] = static_cast<double>(heapPeak) / kMB;
    state.counters["heapAfterMB"] = static_cast<double>(heapAfter) / kMB;
}

// Resident and anonymous memory once the runtime's pooled storage and the allocator's free pages are
// handed back: taken before the models load, and again by unloaded() once they are gone.
struct Settled {
    double resident = 0, anonymous = 0;
};
inline Settled settledMemory() {
    platform::coreml::releaseUnusedMemory();
    return {residentMB(), anonymousMB()};
}

// "afterUnloadMB" ("afterUnloadAnonymousMB"): what stays resident (anonymous) once the models, and
// everything the syntheses kept with them, are released and memory is handed back, above
// `beforeLoad`: the process's first use of code, libraries, heap and pool threads.
inline void unloaded(benchmark::State& state, const Settled& beforeLoad) {
    const Settled after = settledMemory();
    state.counters["afterUnloadMB"] = after.resident - beforeLoad.resident;
    state.counters["afterUnloadAnonymousMB"] = after.anonymous - beforeLoad.anonymous;
}

// The release step of measure() for a set of four models (prefill, decode, flow, vocoder): records
// what each keeps of a synthesis before it is given back (the first time: the cold run), then gives
// back the set's idle memory as the managers do; the bytes given back.
template <class Models>
std::size_t keptThenReleased(benchmark::State& state, const Models& models) {
    const std::pair<const char*, const platform::coreml::MLModel*> each[] = {{"prefill", models.prefill.get()},
                                                                            {"decode", models.decode.get()},
                                                                            {"flow", models.flow.get()},
                                                                            {"vocoder", models.vocoder.get()}};
    if (!state.counters.count("prefillKeptMB"))
        for (const auto& [name, model] : each)
            state.counters[std::string(name) + "KeptMB"] = static_cast<double>(model->idleResidentBytes()) / kMB;
    return models.releaseIdleMemory();
}

}  // namespace speechtokenmemory
