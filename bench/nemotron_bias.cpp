// The multilingual Nemotron building blocks on real sizes.
//
// BM_NemotronBiasStep: one decoding step of the vocabulary bias (observe the emitted token, then ask
// candidates()) with 500 terms over a vocabulary of 13,088 pieces, against one prediction of a joint
// network of the real widths (encoder frame 1024 and decoder state 640 to 13,088 logits) timed in the
// same loop. Reports microseconds per bias step and per joint prediction and the bias's share of the
// joint (the aim is below 5%). The token stream is text-like: ordinary pieces with the spellings of
// terms inside, so continuation candidates come and go as they would.
// BM_NemotronSplitCaches: what the split encoder adds per chunk, cutting both real caches
// ([1, 24, 56, 1024] and [1, 24, 1024, 8]) into halves and stacking the halves back, against a plain
// copy of the same bytes into buffers that already exist. Reports both in microseconds and their ratio
// (the aim is below 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronVocabularyBias.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace {

namespace ts = testing::streaming;
using Clock = std::chrono::steady_clock;
using aurelon::NemotronSplitEncoder;
using aurelon::NemotronVocabularyBias;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t kPieces = 13'088;
constexpr std::int64_t kEncoderDim = 1024;
constexpr std::int64_t kDecoderHidden = 640;
const std::string kMarker = "\u2581";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A vocabulary shaped like a sentence-piece one: word starts and word continuations of one to three
// syllables, a few hundred single letters and CJK characters, and language tags.
struct Vocabulary {
    NemotronVocabularyBias::Pieces pieces;
    std::unordered_map<std::string, std::int64_t> idOf;  // raw piece to id
    std::vector<std::string> syllables;
};

Vocabulary makeVocabulary(std::mt19937& random) {
    Vocabulary v;
    const std::string consonants = "bcdfghjklmnprstvwz";
    const std::string vowels = "aeiou";
    for (const char c : consonants)
        for (const char w : vowels) v.syllables.push_back(std::string{c, w});
    for (const char w : vowels) v.syllables.push_back(std::string{w});
    std::int64_t id = 0;
    const auto add = [&](const std::string& piece) {
        if (id >= kPieces || !v.idOf.emplace(piece, id).second) return;
        v.pieces.emplace(id++, piece);
    };
    for (const char* tag : {"<unk>", "<en>", "<de>", "<fr>", "<es>", "<it>", "<pt>", "<ja>", "<zh>", "<ko>"})
        add(tag);
    add(kMarker);
    for (char c = 'a'; c <= 'z'; ++c) {
        add(kMarker + std::string(1, c));
        add(std::string(1, c));
    }
    for (char32_t c = 0x4E00; c < 0x4E00 + 800; ++c) {
        std::string piece;
        platform::foundation::unicode::appendUtf8(piece, c);
        add(piece);
    }
    for (const auto& s : v.syllables) {
        add(kMarker + s);
        add(s);
    }
    std::uniform_int_distribution<std::size_t> pick(0, v.syllables.size() - 1);
    std::uniform_int_distribution<int> length(2, 3);
    while (id < kPieces) {
        std::string piece;
        for (int k = length(random); k > 0; --k) piece += v.syllables[pick(random)];
        add(random() % 2 ? kMarker + piece : piece);
        if (random() % 16 == 0) {  // a capitalised variant now and then
            std::string upper = piece;
            upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
            add(kMarker + upper);
        }
    }
    return v;
}

std::string word(const Vocabulary& v, std::mt19937& random, int minSyllables, int maxSyllables) {
    std::uniform_int_distribution<std::size_t> pick(0, v.syllables.size() - 1);
    std::uniform_int_distribution<int> length(minSyllables, maxSyllables);
    std::string text;
    for (int k = length(random); k > 0; --k) text += v.syllables[pick(random)];
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

std::vector<aurelon::CustomVocabularyTerm> makeTerms(const Vocabulary& v, std::mt19937& random) {
    std::vector<aurelon::CustomVocabularyTerm> terms;
    while (terms.size() < 500) {
        std::string text = word(v, random, 2, 4);
        if (terms.size() % 5 == 0) {  // two-word names
            text += ' ';
            text += word(v, random, 1, 3);
        }
        std::optional<std::vector<std::string>> aliases;
        if (terms.size() % 7 == 0) aliases = std::vector<std::string>{word(v, random, 2, 3)};
        std::optional<float> weight;
        if (terms.size() % 3 == 0) weight = 2.0f + static_cast<float>(terms.size() % 4);
        terms.emplace_back(std::move(text), weight, std::move(aliases));
    }
    return terms;
}

// The ids that spell a text's piece form, longest piece first.
std::vector<std::int64_t> spell(const Vocabulary& v, const std::string& text) {
    const std::u32string form = NemotronVocabularyBias::pieceForm(text);
    std::vector<std::int64_t> ids;
    for (std::size_t start = 0; start < form.size();) {
        std::size_t taken = 0;
        for (std::size_t length = std::min<std::size_t>(form.size() - start, 12); length > 0 && taken == 0;
             --length) {
            const std::string piece =
                platform::foundation::unicode::fromCodePoints(form.substr(start, length));
            const auto found = v.idOf.find(piece);
            if (found != v.idOf.end()) {
                ids.push_back(found->second);
                taken = length;
            }
        }
        if (taken == 0) taken = 1;  // a scalar no piece spells
        start += taken;
    }
    return ids;
}

// Text-like: ordinary pieces, a term's spelling every twenty tokens or so, a blank or a tag now and then.
std::vector<std::int64_t> tokenStream(const Vocabulary& v,
                                      const std::vector<aurelon::CustomVocabularyTerm>& terms,
                                      std::mt19937& random, std::size_t count) {
    std::vector<std::int64_t> stream;
    std::uniform_int_distribution<std::int64_t> anyPiece(0, kPieces - 1);
    std::uniform_int_distribution<std::size_t> anyTerm(0, terms.size() - 1);
    while (stream.size() < count) {
        const auto r = random() % 20;
        if (r == 0) {
            for (const auto id : spell(v, terms[anyTerm(random)].text)) stream.push_back(id);
        } else if (r == 1) {
            stream.push_back(kPieces);  // the blank, outside the pieces
        } else {
            stream.push_back(anyPiece(random));
        }
    }
    stream.resize(count);
    return stream;
}

std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, std::uint32_t seed) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    const auto values = ts::seededValues(static_cast<std::size_t>(array->count()), seed, 1.0f);
    std::memcpy(array->data<float>(), values.data(), values.size() * sizeof(float));
    return array;
}

void BM_NemotronBiasStep(benchmark::State& state) {
    std::mt19937 random(31);
    const Vocabulary vocabulary = makeVocabulary(random);
    const auto terms = makeTerms(vocabulary, random);
    auto bias = NemotronVocabularyBias::make(terms, vocabulary.pieces, NemotronVocabularyBias::standardBoost);
    if (!bias) {
        state.SkipWithError("no usable terms");
        return;
    }
    const auto stream = tokenStream(vocabulary, terms, random, 20'000);

    testing::TemporaryDirectory folder("bench-nemotron-bias");
    testing::nemotron::writeRealSizedJoint(folder / "joint.mlmodelc", kEncoderDim, kDecoderHidden, kPieces);
    const auto joint = MLModel::load(folder / "joint.mlmodelc");
    const MLDictionaryFeatureProvider inputs(
        {{"encoder", MLFeatureValue(filled({1, kEncoderDim, 1}, 7))},
         {"decoder", MLFeatureValue(filled({1, kDecoderHidden, 1}, 8))}});
    joint->prediction(inputs);  // weights converted, buffers warm

    double biasSeconds = 0, jointSeconds = 0, candidates = 0;
    std::size_t steps = 0, next = 0;
    for (auto _ : state) {
        // One joint prediction, then the bias work of one decoding step, several times over so that the
        // short bias step is timed in a run of its own.
        const auto jointStart = Clock::now();
        auto logits = joint->prediction(inputs);
        jointSeconds += seconds(Clock::now() - jointStart);
        benchmark::DoNotOptimize(logits);
        const auto biasStart = Clock::now();
        for (int k = 0; k < 16; ++k) {
            bias->observe(stream[next]);
            next = (next + 1) % stream.size();
            const auto& offered = bias->candidates();
            candidates += static_cast<double>(offered.size());
            benchmark::DoNotOptimize(offered.data());
        }
        biasSeconds += seconds(Clock::now() - biasStart);
        steps += 16;
    }
    const double joints = static_cast<double>(state.iterations());
    state.counters["bias_us_per_step"] = 1e6 * biasSeconds / static_cast<double>(steps);
    state.counters["joint_us"] = 1e6 * jointSeconds / joints;
    state.counters["bias_share_pct"] =
        100.0 * (biasSeconds / static_cast<double>(steps)) / (jointSeconds / joints);
    state.counters["candidates_per_step"] = candidates / static_cast<double>(steps);
    state.counters["entries"] = static_cast<double>(bias->entries().size());
}
BENCHMARK(BM_NemotronBiasStep)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_NemotronSplitCaches(benchmark::State& state) {
    const auto channel = filled({1, 24, 56, 1024}, 1);
    const auto time = filled({1, 24, 1024, 8}, 2);
    // Buffers for the plain copy: the bytes the cut and the stack move, copied twice.
    const std::size_t channelBytes = static_cast<std::size_t>(channel->count()) * sizeof(float);
    const std::size_t timeBytes = static_cast<std::size_t>(time->count()) * sizeof(float);
    std::vector<float> halves(static_cast<std::size_t>(channel->count() + time->count()));
    std::vector<float> stacked(halves.size());
    double splitSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto splitStart = Clock::now();
        const auto lowerChannel = NemotronSplitEncoder::layers(*channel, 0, 12);
        const auto upperChannel = NemotronSplitEncoder::layers(*channel, 12, 24);
        const auto lowerTime = NemotronSplitEncoder::layers(*time, 0, 12);
        const auto upperTime = NemotronSplitEncoder::layers(*time, 12, 24);
        auto channelOut = NemotronSplitEncoder::stackLayers(*lowerChannel, *upperChannel);
        auto timeOut = NemotronSplitEncoder::stackLayers(*lowerTime, *upperTime);
        benchmark::DoNotOptimize(channelOut->dataPointer());
        benchmark::DoNotOptimize(timeOut->dataPointer());
        splitSeconds += seconds(Clock::now() - splitStart);

        const auto copyStart = Clock::now();
        auto* bytes = reinterpret_cast<char*>(halves.data());
        std::memcpy(bytes, channel->dataPointer(), channelBytes);
        std::memcpy(bytes + channelBytes, time->dataPointer(), timeBytes);
        std::memcpy(stacked.data(), halves.data(), channelBytes + timeBytes);
        benchmark::DoNotOptimize(stacked.data());
        benchmark::ClobberMemory();
        copySeconds += seconds(Clock::now() - copyStart);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["split_us"] = 1e6 * splitSeconds / n;
    state.counters["plain_copy_us"] = 1e6 * copySeconds / n;
    state.counters["ratio"] = copySeconds > 0 ? splitSeconds / copySeconds : 0.0;
}
BENCHMARK(BM_NemotronSplitCaches)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
