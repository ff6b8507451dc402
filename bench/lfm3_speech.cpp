// LFM3 speech output.
//  - Host work per 80 ms frame, each part on its own: the frame's random draw (24,204 logarithms
//    twice), the code choice over 12 x 2,017 logits, the codebook embedding, the codec head (six rows:
//    about 13.8 M multiply-adds through sgemm, exp, sine and cosine) and the overlap-add. The parts
//    together should stay under 5 ms.
//  - The whole loop with the scripted speech models of real input and output widths (depth decoder,
//    codec decoder, real-size tables and codec head) and a language model that answers at once:
//    frames per second against the 12.5 a second real time needs, and the first-audio latency.
//  - Memory: one minute of speech (750 frames, 5.8 MB of samples): growth of the anonymous resident
//    memory over a run, against the samples' size (target at most twice); and what loading the speech
//    set adds (its two tables, 149 MB, are mapped: only the pages read count).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeech.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/EncoderModels.h"
#include "testing/lfm3/SpeechModels.h"
#include "testing/lfm3/TokenizerFile.h"

namespace {

using aurelon::LFM3AudioFrameCodes;
using platform::accelerate::Float16;

struct SpeechSet {
    testing::TemporaryDirectory tmp{"lfm3-speech-bench"};
    std::shared_ptr<const aurelon::LFM3AudioSpeechModels> models;
    std::filesystem::path encoder;
    double loadGrowth = 0;  // anonymous memory the load added (the 149 MB of tables are mapped)
    SpeechSet() {
        testing::lfm3::SpeechLayout layout;
        for (std::int32_t code = 0; code < 200; ++code) layout.codes.push_back(code);
        testing::lfm3::writeSpeechModels(tmp.path(), layout);
        testing::lfm3::TokenizerFile().write(tmp.path() / "tokenizer.json");
        encoder = testing::lfm3::writeEncoder(tmp.path());
        const auto before = platform::foundation::ProcessInfo::anonymousMemory();
        models = std::make_shared<const aurelon::LFM3AudioSpeechModels>(
            aurelon::LFM3AudioSpeechModels::load(tmp.path(), std::nullopt, {}));
        loadGrowth = static_cast<double>(platform::foundation::ProcessInfo::anonymousMemory()) -
                     static_cast<double>(before);
    }
    static SpeechSet& shared() {
        static SpeechSet set;
        return set;
    }
};

void BM_LFM3SpeechDraw(benchmark::State& state) {
    aurelon::LFM3AudioRandom random{1};
    std::vector<float> scratch;
    aurelon::LFM3AudioDepthFrame frame;
    for (auto _ : state) {
        aurelon::LFM3AudioDepthFrame::draw(random, scratch, frame);
        benchmark::DoNotOptimize(frame.noise.data());
    }
}
BENCHMARK(BM_LFM3SpeechDraw)->Unit(benchmark::kMicrosecond);

void BM_LFM3SpeechChoice(benchmark::State& state) {
    std::vector<Float16> logits(24'204), noise(24'204);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        logits[i] = Float16(static_cast<float>((i * 7919) % 2003) / 100.0f - 10.0f);
        noise[i] = Float16(static_cast<float>((i * 104729) % 997) / 200.0f - 1.0f);
    }
    aurelon::LFM3AudioPresenceHistory history;
    for (int f = 0; f < 300; ++f) {
        LFM3AudioFrameCodes codes{};
        for (int k = 0; k < 12; ++k) codes[static_cast<std::size_t>(k)] = (f * 37 + k * 101) % 2016;
        history.push(codes);
    }
    const aurelon::LFM3AudioSpeechSampling sampling;
    std::vector<float> row(2017), selection(2017);
    for (auto _ : state) {
        std::int32_t sum = 0;
        for (int k = 0; k < 12; ++k) {
            const auto offset = static_cast<std::size_t>(k * 2017);
            sum += aurelon::LFM3AudioDepthDecoder::choose(
                {logits.data() + offset, 2017}, {noise.data() + offset, 2017}, history.counts() + offset,
                sampling, row.data(), selection.data());
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_LFM3SpeechChoice)->Unit(benchmark::kMicrosecond);

void BM_LFM3SpeechEmbedding(benchmark::State& state) {
    aurelon::LFM3AudioCodebookEmbedding codebook(SpeechSet::shared().models->codebook);
    std::vector<Float16> out(2048);
    std::vector<float> sum(2048);
    int f = 0;
    for (auto _ : state) {
        LFM3AudioFrameCodes codes{};
        for (int k = 0; k < 12; ++k) codes[static_cast<std::size_t>(k)] = (f * 37 + k * 11) % 200;
        codebook.embed(codes, out, sum);
        benchmark::DoNotOptimize(out.data());
        ++f;
    }
}
BENCHMARK(BM_LFM3SpeechEmbedding)->Unit(benchmark::kMicrosecond);

void BM_LFM3SpeechCodecHead(benchmark::State& state) {
    const auto& models = *SpeechSet::shared().models;
    aurelon::LFM3AudioCodecWorker worker(models.codec, models.codecHead);
    std::vector<Float16> hidden(6 * 512);
    for (std::size_t i = 0; i < hidden.size(); ++i)
        hidden[i] = Float16(static_cast<float>(i % 97) / 97.0f - 0.5f);
    for (auto _ : state) benchmark::DoNotOptimize(worker.synthesisFrames(hidden.data(), 6));
    state.counters["multiplyAdds"] = 6.0 * (512 * 1282 + 1282 * 1280);
}
BENCHMARK(BM_LFM3SpeechCodecHead)->Unit(benchmark::kMicrosecond);

void BM_LFM3SpeechOverlapAdd(benchmark::State& state) {
    const auto window = testing::lfm3::headValues().window;
    aurelon::LFM3AudioOverlapAdd add(window, 150);
    std::vector<float> frames(6 * 1280);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i % 101) / 101.0f;
    for (auto _ : state) benchmark::DoNotOptimize(add.add(frames.data(), 6, false));
}
BENCHMARK(BM_LFM3SpeechOverlapAdd)->Unit(benchmark::kMicrosecond);

// Answers every feed at once with a hidden row that names codes below 200.
class InstantModel final : public aurelon::LFM3AudioLanguageModel {
public:
    void prepare(std::int64_t) override {}
    void reset() override { step_ = 0; }
    aurelon::LFM3AudioFeedResult feed(const aurelon::LFM3AudioRows&, const aurelon::LFM3AudioWant&) override {
        aurelon::LFM3AudioFeedResult result;
        result.hidden.assign(2048, Float16(0.25f));
        for (int k = 0; k < 12; ++k)
            result.hidden[static_cast<std::size_t>(k)] =
                Float16(static_cast<float>((step_ * 7 + k * 13) % 160));
        ++step_;
        return result;
    }

private:
    int step_ = 0;
};

std::unique_ptr<aurelon::LFM3AudioManager> makeManager() {
    auto& set = SpeechSet::shared();
    std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> encoder;
    for (const std::int64_t rows : {12, 96, 375}) {
        platform::coreml::MLModelConfiguration configuration;
        configuration.functionName = std::string("n").append(std::to_string(rows));
        encoder[rows] = platform::coreml::MLModel::load(set.encoder, configuration);
    }
    return std::make_unique<aurelon::LFM3AudioManager>(
        set.tmp / "tokenizer.json", std::make_shared<InstantModel>(), encoder,
        std::make_shared<aurelon::LFM3AudioSpeechRuntime>(set.models, nullptr));
}

void BM_LFM3SpeechLoop(benchmark::State& state) {
    const auto manager = makeManager();
    const int frames = static_cast<int>(state.range(0));
    double seconds = 0, latency = 0;
    for (auto _ : state) {
        const auto result =
            manager->synthesize("hello world", aurelon::LFM3AudioVoice::female, "English", 7, frames);
        seconds += result.processingTime;
        latency += result.firstAudioLatency.value_or(0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["framesPerSecond"] = frames * runs / seconds;
    state.counters["realTimeRatio"] = frames * runs / seconds / 12.5;
    state.counters["firstAudioMs"] = latency / runs * 1000;
}
BENCHMARK(BM_LFM3SpeechLoop)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LFM3SpeechMinuteMemory(benchmark::State& state) {
    const auto manager = makeManager();
    manager->synthesize("warm up", aurelon::LFM3AudioVoice::female, "English", 1, 10);
    double growth = 0, sampleBytes = 0;
    for (auto _ : state) {
        const auto before = platform::foundation::ProcessInfo::anonymousMemory();
        const auto result = manager->synthesize("a minute", aurelon::LFM3AudioVoice::male, "English", 3, 750);
        const auto after = platform::foundation::ProcessInfo::anonymousMemory();
        growth = static_cast<double>(after) - static_cast<double>(before);
        sampleBytes = static_cast<double>(result.samples.size() * sizeof(float));
    }
    state.counters["samplesMB"] = sampleBytes / 1e6;
    state.counters["speechLoadMB"] = SpeechSet::shared().loadGrowth / 1e6;
    state.counters["growthMB"] = growth / 1e6;
    state.counters["growthOverSamples"] = growth / sampleBytes;
}
BENCHMARK(BM_LFM3SpeechMinuteMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
