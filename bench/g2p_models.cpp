// The neural grapheme-to-phoneme models on networks of a real one's size (d_model 256, three encoder
// and three decoder layers with 1024-wide feed-forward blocks), run on one core (taskset -c N).
//  - English: at least 50 words of ten phonemes per second (counter words_per_second), with under 10%
//    of the time spent outside the network predictions (counter outside_predictions: one minus the
//    time of the same predictions run directly, over the time of phonemize).
//  - Multilingual: ten-letter French words, reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "aurelon/tts/shared/g2p/MultilingualG2PModel.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/g2p/G2PModelSet.h"

namespace {

namespace fs = std::filesystem;
namespace tg = testing::g2p;
using Clock = std::chrono::steady_clock;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The fixed seed gives both benchmarks the same words on every run with the same standard library.
// The distribution draws int because the standard does not allow char as its type, hence the cast
// back.
std::vector<std::string> tenLetterWords(std::size_t count) {
    std::mt19937 engine(5);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<std::string> words(count);
    for (auto& word : words)
        for (int k = 0; k < 10; ++k) word += static_cast<char>(letter(engine));
    return words;
}

// Packs the values into a 1 x n int32 array, a batch of one; the ids and the positions both go to
// the networks in this shape.
std::shared_ptr<MLMultiArray> row(const std::vector<std::int32_t>& values) {
    auto array =
        MLMultiArray::create({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array->data<std::int32_t>());
    return array;
}

// The inputs of every prediction phonemize makes for an English word (the scripted decoder emits the
// word's letters in order), made ahead so that only the predictions are timed.
struct EnglishSteps {
    std::shared_ptr<MLDictionaryFeatureProvider> encoderInput;
    // One entry per decoder pass, so word length plus one. The encoder states are an output of the
    // encoder and join each entry inside the benchmark loop.
    std::vector<std::shared_ptr<MLDictionaryFeatureProvider>> decoderInputs;  // without the encoder states
};

// For "ab" the encoder gets BOS, a, b, EOS, and the decoder gets three growing inputs: BOS, then
// BOS a, then BOS a b. Each pass repeats the whole prefix, so a ten-letter word makes eleven
// passes of 1 to 11 tokens.
EnglishSteps englishSteps(const std::string& word) {
    EnglishSteps steps;
    std::vector<std::int32_t> ids{tg::kBos};
    for (const char c : word) ids.push_back(tg::letter(c));
    ids.push_back(tg::kEos);
    steps.encoderInput = std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"input_ids", MLFeatureValue(row(ids))}});
    std::vector<std::int32_t> sequence{tg::kBos}, positions;
    for (std::size_t step = 0; step <= word.size(); ++step) {
        const auto m = static_cast<std::int64_t>(sequence.size());
        // Grows in step with the sequence, so both have m entries; the positions run from 2 to m +
        // 1, as in 2, 3, 4 for m = 3.
        positions.push_back(static_cast<std::int32_t>(m + 1));
        auto mask = MLMultiArray::create({1, m, m}, MLMultiArrayDataType::float32);
        // Row r may look at columns 0 to r; the large negative value all but removes later ones
        // once it passes through a softmax. For m = 3 it goes to (0,1), (0,2) and (1,2).
        for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t c = r + 1; c < m; ++c) mask->data<float>()[r * m + c] = -10000.0f;
        steps.decoderInputs.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"decoder_input_ids", MLFeatureValue(row(sequence))},
                                                  {"position_ids", MLFeatureValue(row(positions))},
                                                  {"causal_mask", MLFeatureValue(mask)}}));
        // The last pass already holds every letter and adds none; it stands for the prediction in
        // which the decoder ends the word.
        if (step < word.size()) sequence.push_back(tg::letter(word[step]));
    }
    return steps;
}

// Each iteration converts one word through the model, then repeats its predictions directly on
// separately loaded networks from the same folder. Comparing the two times shows what the
// conversion costs beyond the networks.
void BM_G2PEnglishTenPhonemeWords(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    testing::TemporaryDirectory models;
    tg::EnglishOptions options;
    options.realisticCost = true;
    tg::writeEnglishModelSet(models / "kokoro", {}, options);
    aurelon::G2PModel model(models.path());
    // Done ahead of the loop so that this preparation is not counted in the first word's time.
    model.ensureModelsAvailable();
    const auto encoder = MLModel::load(models / "kokoro" / "G2PEncoder.mlmodelc");
    const auto decoder = MLModel::load(models / "kokoro" / "G2PDecoder.mlmodelc");

    const auto words = tenLetterWords(32);
    std::vector<EnglishSteps> steps;
    for (const auto& word : words) steps.push_back(englishSteps(word));
    std::size_t next = 0;
    double phonemizeSeconds = 0, predictionSeconds = 0;
    std::size_t phonemes = 0;
    for (auto _ : state) {
        // The same index picks the word and its prepared inputs, so both measurements cover the
        // same work; after 32 words it starts over.
        const std::size_t w = next++ % words.size();
        const auto start = Clock::now();
        const auto result = model.phonemize(words[w]);
        const auto converted = Clock::now();
        // A missing result adds nothing, which makes the total checked after the loop fall short.
        phonemes += result ? result->size() : 0;

        // The same predictions, straight on the networks.
        const auto hidden =
            encoder->prediction(*steps[w].encoderInput)->featureValue("encoder_hidden_states");
        for (const auto& input : steps[w].decoderInputs) {
            // Works on a copy, since the prepared inputs are used again when the words wrap round.
            // The copy is small but counts as prediction time.
            auto features = input->dictionary();
            features["encoder_hidden_states"] = *hidden;
            benchmark::DoNotOptimize(decoder->prediction(MLDictionaryFeatureProvider(std::move(features))));
        }
        const auto predicted = Clock::now();
        const double elapsed = std::chrono::duration<double>(converted - start).count();
        // Only the conversion is reported as iteration time; the direct predictions lengthen the
        // run but not the result.
        state.SetIterationTime(elapsed);
        phonemizeSeconds += elapsed;
        predictionSeconds += std::chrono::duration<double>(predicted - converted).count();
    }
    if (phonemes != 10 * static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("words did not convert to ten phonemes");
    // Wall-clock rates: the rate counters would divide by processor time.
    state.counters["words_per_second"] = static_cast<double>(state.iterations()) / phonemizeSeconds;
    // If conversions took 10 s and the direct predictions 9.5 s, this gives 0.05. Timing noise can
    // push it slightly below zero.
    state.counters["outside_predictions"] = 1.0 - predictionSeconds / phonemizeSeconds;
}
// Manual time is required for the loop's SetIterationTime values to be used.
BENCHMARK(BM_G2PEnglishTenPhonemeWords)->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

void BM_G2PMultilingualTenLetterWords(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    testing::TemporaryDirectory models;
    tg::MultilingualOptions options;
    options.realisticCost = true;
    tg::writeMultilingualModelSet(models / "kokoro", options);
    aurelon::MultilingualG2PModel model(models.path());
    model.ensureModelsAvailable();
    const auto words = tenLetterWords(32);
    std::size_t next = 0, characters = 0;
    // One reading around the whole loop is enough here, as its body holds little besides the
    // conversion.
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto result =
            model.phonemize(words[next++ % words.size()], aurelon::MultilingualG2PLanguage::french);
        characters += result ? result->size() : 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Compares totals over the whole run: 50 iterations must yield 500 characters.
    if (characters != 10 * static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("words did not convert to ten characters");
    state.counters["words_per_second"] = static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_G2PMultilingualTenLetterWords)->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
