// The LFM3 manager over the scripted pack (hidden 2048, the real vocabulary, cache 1,024) on the CPU
// runtime.
//  - Ten minutes of audio offline: real-time factor, and the share of the time spent outside model
//    predictions (target under 5%); the language model's feeds and the encoder's calls are the
//    predictions, the log-mel front end counts as outside (also reported on its own). Once on the
//    scripted pack, whose backbone costs about a millisecond a step, and once on models of the real
//    widths (below), whose cost per step is of a real pack's order.
//  - Live: an append that completes a 0.96 s chunk, against 0.96 s; an append of 0.1 s that
//    completes none (target under 1 ms).
//  - Live at real widths: the same chunk append over a backbone of the real widths (hidden 2048, one
//    int8 layer with an 8,192-wide feed-forward and 4,160-slot key and value caches per stage, every
//    row a decode call) and an encoder of the real widths, against 0.96 s: what the model runtime's
//    cost per step means for a session.
//  - Memory: a one-hour live session (3,750 chunks, about 120 restarts): resident growth besides the
//    ids (target under 4 MB), and a 0.1 s append at its end.
//
// Each segment and chunk generates a fixed number of ids (as speech of about three words a second
// would) through the real backbone: the model is a pass-through that runs every feed and then answers
// with the script.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioCoreMLBackbone.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/lfm3/PackFiles.h"
#include "testing/lfm3/RealWidthModels.h"
#include "testing/lfm3/ScriptedPack.h"
#include "testing/lfm3/TokenizerFile.h"

namespace {

namespace lfm3 = testing::lfm3;
using Clock = std::chrono::steady_clock;

// Runs every feed on the real backbone, times it, and answers with `perSegment` word ids then the end
// of text.
class ScriptedPassThrough final : public aurelon::LFM3AudioLanguageModel {
public:
    ScriptedPassThrough(std::shared_ptr<aurelon::LFM3AudioLanguageModel> model, std::size_t perSegment)
        : model_(std::move(model)), perSegment_(perSegment) {}

    void prepare(std::int64_t rows) override { model_->prepare(rows); }
    void reset() override { model_->reset(); }
    aurelon::LFM3AudioFeedResult feed(const aurelon::LFM3AudioRows& rows,
                                      const aurelon::LFM3AudioWant& want) override {
        const auto start = Clock::now();
        model_->feed(rows, want);
        const double spent = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += spent;
        // The prompt (its audio rows included) arrives as one mixed feed.
        if (rows.kind() == aurelon::LFM3AudioRows::Kind::mixed) {
            promptSeconds += spent;
            step_ = 0;
        }
        return {step_++ < perSegment_ ? 300 + static_cast<std::int32_t>(step_ % 50) : 125'014, {}};
    }

    double seconds = 0;
    double promptSeconds = 0;

private:
    std::shared_ptr<aurelon::LFM3AudioLanguageModel> model_;
    std::size_t perSegment_;
    std::size_t step_ = 0;
};

struct Pack {
    testing::TemporaryDirectory tmp{"lfm3-manager-bench"};
    std::shared_ptr<ScriptedPassThrough> model;
    std::unique_ptr<aurelon::LFM3AudioManager> manager;
    std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> encoderModels;

    explicit Pack(std::size_t idsPerSegment) {
        lfm3::PackContents contents;
        contents.layout.cacheLen = 1024;
        for (auto& fn : contents.layout.functions) fn.span = 1024;
        for (std::int32_t id = 0; id < 1024; ++id) contents.embeddingIds.push_back(id);
        for (std::int32_t id = 124'900; id <= 125'032; ++id) contents.embeddingIds.push_back(id);
        lfm3::writePack(tmp.path(), contents);
        aurelon::LFM3AudioConfig::setFreeDiskProbe([] { return std::nullopt; });
        auto models = aurelon::LFM3AudioModels::load(tmp.path());
        auto& lm = std::get<aurelon::LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
        encoderModels = models.encoder;
        auto backbone = std::make_shared<aurelon::LFM3AudioCoreMLBackbone>(
            std::move(models.config), std::move(models.embedding), std::move(lm.stages), std::move(lm.head));
        model = std::make_shared<ScriptedPassThrough>(backbone, idsPerSegment);
        manager = std::make_unique<aurelon::LFM3AudioManager>(models.tokenizerURL, model, encoderModels);
    }
};

// Transcribes `audio` once per iteration and reports the shares of the time. The front end and the
// encoder are timed alone on the same segments before (the manager runs both inside transcribe).
void measureOffline(benchmark::State& state, ScriptedPassThrough& model, aurelon::LFM3AudioManager& manager,
                    const std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>>& encoderModels,
                    const std::vector<float>& audio) {
    aurelon::LFM3AudioCoreMLEncoder encoder(encoderModels);
    const aurelon::LFM3AudioLogMel mel;
    double melSeconds = 0, encoderSeconds = 0;
    for (const auto segment : aurelon::LFM3AudioConfig::splitLongAudio(audio, 30, 40, 5, 16'000)) {
        const auto t0 = Clock::now();
        const auto frames = mel(segment);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(encoder.encode(frames));
        melSeconds += std::chrono::duration<double>(t1 - t0).count();
        encoderSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
    }
    double total = 0, lm = 0, prompt = 0, rtfx = 0;
    for (auto _ : state) {
        model.seconds = 0;
        model.promptSeconds = 0;
        const auto start = Clock::now();
        const auto result = manager.transcribe(audio);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        lm += model.seconds;
        prompt += model.promptSeconds;
        rtfx = result.rtfx();
        benchmark::DoNotOptimize(result);
    }
    const double n = static_cast<double>(state.iterations());
    const double outside = total - lm - encoderSeconds * n;  // the front end included
    state.counters["rtfx"] = rtfx;
    state.counters["languageModelShare"] = lm / total;
    state.counters["promptShare"] = prompt / total;
    state.counters["encoderShare"] = encoderSeconds * n / total;
    state.counters["melShare"] = melSeconds * n / total;
    state.counters["outsidePredictionsShare"] = outside / total;
    state.counters["outsideModelsAndMelShare"] = (outside - melSeconds * n) / total;
    // As if the prompt cost nothing: an upper bound on the share for a pack whose batched prefill is far
    // cheaper per row than the one-row calls used here.
    state.counters["outsideShareWithoutPrompt"] = outside / (total - prompt);
}

std::vector<float> speechLikeAudio(double seconds) {
    const auto count = static_cast<std::size_t>(seconds * 16'000);
    return testing::mix(testing::makeTone(220, 16'000, seconds, 0.3f), testing::makeNoise(count, 11, 0.05f));
}

void BM_LFM3OfflineTenMinutes(benchmark::State& state) {
    Pack pack(90);  // about 3 words a second over 30 s
    measureOffline(state, *pack.model, *pack.manager, pack.encoderModels, speechLikeAudio(600));
}
BENCHMARK(BM_LFM3OfflineTenMinutes)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_LFM3LiveChunkAppend(benchmark::State& state) {
    Pack pack(6);
    const auto audio = testing::makeNoise(15'600, 3, 0.2f);
    pack.manager->startLiveTranscription();
    pack.manager->appendLiveAudio(audio);  // the first chunk; each further 15,360 samples make one
    const std::span<const float> chunk(audio.data(), 15'360);
    for (auto _ : state) benchmark::DoNotOptimize(pack.manager->appendLiveAudio(chunk));
    state.counters["chunkSecondsPerAppendSecond"] =
        benchmark::Counter(0.96 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LFM3LiveChunkAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LFM3LiveShortAppend(benchmark::State& state) {
    Pack pack(6);
    const auto audio = testing::makeNoise(15'600, 5, 0.2f);
    pack.manager->startLiveTranscription();
    pack.manager->appendLiveAudio(audio);
    // Nine appends of 0.1 s fill 90 of a chunk's 96 frames; an untimed 60 ms completes the chunk.
    const std::span<const float> tenth(audio.data(), 1'600), rest(audio.data(), 960);
    int appended = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack.manager->appendLiveAudio(tenth));
        if (++appended == 9) {
            state.PauseTiming();
            pack.manager->appendLiveAudio(rest);
            appended = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_LFM3LiveShortAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The manager over models of the real widths; their outputs mean nothing, their cost is real.
struct RealWidthPack {
    testing::TemporaryDirectory tmp{"lfm3-manager-bench"};
    std::shared_ptr<ScriptedPassThrough> model;
    std::unique_ptr<aurelon::LFM3AudioManager> manager;
    std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> encoderModels;

    explicit RealWidthPack(std::size_t idsPerChunk) {
        const lfm3::RealWidthBackbone layout;
        layout.write(tmp / "coreml");
        lfm3::writeRealWidthEncoder(tmp / "coreml");
        lfm3::TokenizerFile().write(tmp / "tokenizer.json");
        lfm3::writeSparseEmbedding(tmp / "embed_tokens.f16.bin", lfm3::kEmbeddingRows, lfm3::kHidden, {});
        auto load = [&](const std::string& bundle, const std::optional<std::string>& function) {
            platform::coreml::MLModelConfiguration configuration;
            configuration.functionName = function;
            return platform::coreml::MLModel::load(tmp / "coreml" / bundle, configuration);
        };
        std::map<std::string, aurelon::LFM3AudioStageModel> stages;
        for (int s = 0; s < 2; ++s)
            stages.emplace(std::to_string(s) + ":decode",
                           aurelon::LFM3AudioStageModel::loaded(
                               load("Stage" + std::to_string(s) + ".mlmodelc", "decode")));
        auto backbone = std::make_shared<aurelon::LFM3AudioCoreMLBackbone>(
            aurelon::LFM3AudioPackConfig::decode(layout.configJson()),
            aurelon::LFM3AudioEmbeddingTable::open(tmp / "embed_tokens.f16.bin", lfm3::kEmbeddingRows,
                                                   lfm3::kHidden),
            std::move(stages), load("Head.mlmodelc", std::nullopt));
        for (const std::int64_t n : {12, 375})
            encoderModels[n] = load("AudioEncoder.mlmodelc", "n" + std::to_string(n));
        model = std::make_shared<ScriptedPassThrough>(backbone, idsPerChunk);
        manager = std::make_unique<aurelon::LFM3AudioManager>(tmp / "tokenizer.json", model, encoderModels);
    }
};

void BM_LFM3LiveChunkAppendRealWidth(benchmark::State& state) {
    RealWidthPack pack(6);
    const auto audio = testing::makeNoise(15'600, 3, 0.2f);
    pack.manager->startLiveTranscription();
    pack.manager->appendLiveAudio(audio);
    const std::span<const float> chunk(audio.data(), 15'360);
    double total = 0, lm = 0;
    for (auto _ : state) {
        pack.model->seconds = 0;
        const auto start = Clock::now();
        benchmark::DoNotOptimize(pack.manager->appendLiveAudio(chunk));
        total += std::chrono::duration<double>(Clock::now() - start).count();
        lm += pack.model->seconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["secondsPerChunk"] = total / n;
    state.counters["chunkSecondsPerAppendSecond"] = 0.96 * n / total;
    state.counters["languageModelShare"] = lm / total;
    // The carried end id and twelve audio rows, then six ids: nineteen backbone steps per chunk.
    state.counters["secondsPerBackboneStep"] = lm / n / 19;
}
BENCHMARK(BM_LFM3LiveChunkAppendRealWidth)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Offline at real widths: every prompt row and every generated id is a backbone step of the real
// widths (tens of milliseconds on this runtime), the encoder runs its 375-row function per 30 s
// segment. The argument is minutes of audio: ten as the target asks, one for a quick look (the share
// does not depend on the length, every segment costs the same).
void BM_LFM3OfflineRealWidth(benchmark::State& state) {
    RealWidthPack pack(90);
    measureOffline(state, *pack.model, *pack.manager, pack.encoderModels,
                   speechLikeAudio(60.0 * static_cast<double>(state.range(0))));
}
BENCHMARK(BM_LFM3OfflineRealWidth)->Arg(1)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

double residentMB() {
    return static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) / (1 << 20);
}

void BM_LFM3LiveHourResident(benchmark::State& state) {
    Pack pack(6);
    const auto audio = testing::makeNoise(15'600, 7, 0.2f);
    const std::span<const float> chunk(audio.data(), 15'360);
    for (auto _ : state) {
        pack.manager->startLiveTranscription();
        pack.manager->appendLiveAudio(audio);
        for (int i = 0; i < 62; ++i) pack.manager->appendLiveAudio(chunk);  // past the second restart
        const double before = residentMB();
        const std::size_t idsBefore = pack.manager->liveTranscript().size();
        for (int i = 63; i < 3'750; ++i) pack.manager->appendLiveAudio(chunk);
        const double after = residentMB();
        // Six ids per chunk, 4 bytes each.
        const double idsMB = 6.0 * 4 * (3'750 - 63) / (1 << 20);
        state.counters["growthMB"] = after - before;
        state.counters["idsMB"] = idsMB;
        state.counters["growthBesidesIdsMB"] = after - before - idsMB;
        state.counters["transcriptBytes"] =
            static_cast<double>(pack.manager->liveTranscript().size() - idsBefore);
        // A short append late in the session, which decodes the whole transcript.
        const auto start = Clock::now();
        for (int i = 0; i < 9; ++i)
            pack.manager->appendLiveAudio(std::span<const float>(audio.data(), 1'600));
        state.counters["shortAppendAfterAnHourUs"] =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 9;
        pack.manager->cancelLiveTranscription();
    }
}
BENCHMARK(BM_LFM3LiveHourResident)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
