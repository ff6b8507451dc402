/*
 * Runs the speech pipeline from token ids to frame-level features by chaining Core ML models, and
 * warms up the decode path that follows. The constructor loads the stage models, keyed by name,
 * and works out which decoder bucket sizes are usable; predict() then looks models up by those
 * keys. encode() and prewarm() both hold encodeStage_ while encodeNow() takes the ids through
 * Albert, PostAlbert, an alignment step done in code, and Prosody. The result travels as shared
 * state inside Encoded, and encoding() checks its sizes before handing it back as an Encoding.
 * Decoding in prewarm() is guarded separately by decodeStage_, so the two halves do not share one
 * lock.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipeline.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneStage.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Alignment.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
using Arrays = KokoroAneV3Arrays;

namespace {

// Values per token in Albert's bert_dur output; encodeNow() uses it to cut the padding off a
// bucket's result.
constexpr int kBertWidth = 768;
// Upper limit in acoustic frames. It bounds a single predicted duration, the sum of the durations,
// and the frame count that encoding() accepts.
constexpr std::int64_t kFrameCap = 2000;
constexpr const char* kInvalidArguments =
    "Expected 2...512 valid tokens, finite 256-value style and positive speed";

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// True for an empty span, so callers check the size as well.
bool allFinite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Accepts 2 to 512 ids. The cast to unsigned turns a negative id into a very large number, so one
// comparison rejects both ends: -1 becomes 4294967295.
bool validIds(std::span<const std::int32_t> ids) {
    if (ids.size() < 2 || ids.size() > 512) return false;
    return std::all_of(ids.begin(), ids.end(), [](std::int32_t id) {
        return static_cast<std::uint32_t>(id) < KokoroAneConstants::tokenCount;
    });
}

// The bundle name of a base stage without its extension.
std::string stem(std::string_view bundle) {
    // Without the extension rfind gives npos, and substr then keeps the whole name.
    const auto dot = bundle.rfind(".mlmodelc");
    return std::string(bundle.substr(0, dot));
}

// The key of a base stage: its case name with the first letter upper-cased.
std::string stageKey(KokoroAneStage stage) {
    // Indexed by the stage's numeric value, so the order must follow the stage enum. predict() is
    // called with these same spellings, such as "PostAlbert", so a changed name here breaks the
    // lookup there.
    static const char* const names[] = {"Albert", "PostAlbert", "Alignment", "Prosody", "Noise", "Vocoder", "Tail"};
    return names[static_cast<int>(stage.value())];
}

// The local handle is gone on return, so the reference is good only while the output provider
// lives. Callers keep the provider in a named variable for as long as they read the array.
const cm::MLMultiArray& requireArray(const cm::MLFeatureProvider& output, const std::string& name) {
    const auto array = ModelOutputs::optionalArray(output, name);
    if (!array) throw KokoroAneV3Error::missingOutput(name);
    return *array;
}

// A contiguous half-precision copy of an array in its own shape, apart from the output's buffer.
KokoroAneV3ReleasePipeline::Array single16(const cm::MLMultiArray& array) {
    return Arrays::float16Array(array.shape(), array);
}

}  // namespace

// Any failed load throws, so a constructed pipeline has its required models. Models are gathered
// in a local map and moved into models_ at the end, while bundles_ records the bundle name behind
// each key for loadedModels().
KokoroAneV3ReleasePipeline::KokoroAneV3ReleasePipeline(const fs::path& baseDirectory, const fs::path& fastDirectory,
                                                       const fs::path& decoderDirectory,
                                                       const std::optional<fs::path>& foldDirectory,
                                                       const KokoroAneComputeUnits& units,
                                                       KokoroAneVocoderPrecision vocoderPrecision, Hooks hooks)
    : vocoderPrecision_(vocoderPrecision),
      vocoderUnits_(units.vocoder),
      postAlbertUnits_(units.postAlbert),
      decoderDirectory_(decoderDirectory),
      baseDirectory_(baseDirectory),
      hooks_(std::move(hooks)) {
    albertBuckets_ = bucketList(fastDirectory, "KokoroAlbert_");
    if (albertBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");

    std::map<std::string, Model> models;
    // Albert and Alignment are left out on purpose: Albert comes from the fixed-size buckets below
    // or from baseAlbert(), and alignment is computed in code.
    for (const KokoroAneStage stage : {KokoroAneStage(KokoroAneStage::postAlbert), KokoroAneStage(KokoroAneStage::prosody),
                                       KokoroAneStage(KokoroAneStage::noise), KokoroAneStage(KokoroAneStage::vocoder),
                                       KokoroAneStage(KokoroAneStage::tail)}) {
        const std::string bundle = stage == KokoroAneStage::vocoder ? stem(vocoderPrecision.bundleName())
                                                                    : stem(stage.bundleName());
        models[stageKey(stage)] = loadModel(baseDirectory, bundle, units.units(stage), true).model;
        bundles_[stageKey(stage)] = bundle;
    }
    // One model per bucket size, under the key that encodeNow() builds again from the chosen size,
    // for example "Albert_128".
    for (const int n : albertBuckets_) {
        const std::string bundle = "KokoroAlbert_" + std::to_string(n);
        models["Albert_" + std::to_string(n)] =
            loadModel(fastDirectory, bundle, cm::MLComputeUnits::cpuAndNeuralEngine, false).model;
        bundles_["Albert_" + std::to_string(n)] = bundle;
    }

    std::vector<int> candidates;
    std::optional<fs::path> fold;
    // The tail's compute units choose the decode route. With CPU and GPU, decoder buckets are
    // required and the source generator is loaded; the fold folder is then ignored, even if given.
    // With other units, buckets are used only when a fold folder is supplied.
    if (units.tail == cm::MLComputeUnits::cpuAndGPU) {
        candidates = bucketList(decoderDirectory, "KokoroDecoderPre_");
        if (candidates.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
        models["SourceGenerator"] =
            loadModel(fastDirectory, "KokoroSourceGenerator", cm::MLComputeUnits::cpuAndGPU, false).model;
        bundles_["SourceGenerator"] = "KokoroSourceGenerator";
    } else if (foldDirectory) {
        const std::vector<int> folds = KokoroAneV3FoldedGenerator::buckets(*foldDirectory);
        // A size counts only if both the fold folder and the decoder folder have it: folds {120,
        // 200} and decoders {200, 400} leave {200}. The binary search needs the fold sizes in
        // ascending order.
        if (!folds.empty())
            for (const int n : bucketList(decoderDirectory, "KokoroDecoderPre_"))
                if (std::binary_search(folds.begin(), folds.end(), n)) candidates.push_back(n);
        // With no common size the folder stays unset, which makes isFoldedGeneratorActive() return
        // false.
        if (!candidates.empty()) fold = foldDirectory;
    }
    if (!candidates.empty()) source_.emplace(fastDirectory / "native-source.json");
    bucketCandidates_ = std::move(candidates);
    foldDirectory_ = std::move(fold);
    models_ = std::move(models);
}

// Collects the sizes found in names such as "KokoroDecoderPre_200.mlmodelc". The set drops the
// duplicate when a size exists under both extensions, and yields ascending order, which bucket()
// relies on to find the smallest fit. A folder that does not exist makes the iterator throw.
std::vector<int> KokoroAneV3ReleasePipeline::bucketList(const fs::path& folder, const std::string& prefix) {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path path = entry.path();
        const std::string extension = path.extension().string();
        if (extension != ".mlpackage" && extension != ".mlmodelc") continue;
        const std::string name = path.stem().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        int n = 0;
        // The whole remainder must be a number: "48" is taken, while "48b" stops early and is
        // skipped. A number too large for int reports an error and is skipped too.
        const auto [end, error] = std::from_chars(first, last, n);
        if (error == std::errc() && end == last) found.insert(n);
    }
    return {found.begin(), found.end()};
}

// Sizes that can be used right now, so the answer can shrink after construction. Sizes recorded as
// failed drop out, and once the folded generator is disabled the list is empty. Ascending order is
// kept from bucketCandidates_.
std::vector<int> KokoroAneV3ReleasePipeline::decoderBuckets() const {
    if (foldDirectory_ && !isFoldedGeneratorActive()) return {};
    std::vector<int> usable;
    for (const int n : bucketCandidates_)
        if (!buckets_.hasFailed(n)) usable.push_back(n);
    return usable;
}

std::vector<std::string> KokoroAneV3ReleasePipeline::loadedModels() const {
    std::vector<std::string> names;
    for (const auto& [key, bundle] : bundles_) names.push_back(bundle);
    // Decoder buckets are not in bundles_, because they are loaded later than the constructor.
    // With a fold folder, each loaded size stands for two bundles.
    for (const int n : buckets_.loadedKeys()) {
        names.push_back("KokoroDecoderPre_" + std::to_string(n));
        if (foldDirectory_) names.push_back("KokoroGeneratorFold_" + std::to_string(n));
    }
    {
        // The inner block releases this mutex before baseAlbert() is called.
        std::lock_guard lock(vocoderMutex_);
        if (vocoderFloat32_) names.push_back("KokoroVocoder_v2");
    }
    if (baseAlbert()) names.push_back("KokoroAlbert");
    std::sort(names.begin(), names.end());
    return names;
}

bool KokoroAneV3ReleasePipeline::isFoldedGeneratorActive() const {
    if (!foldDirectory_) return false;
    std::lock_guard lock(foldedMutex_);
    return !foldedDisabled_;
}

// A model passed in wins over the lookup, and the name then serves only as the timing key.
// Otherwise "Albert" goes to baseAlbert() and other names to models_; finding none throws.
std::shared_ptr<cm::MLFeatureProvider> KokoroAneV3ReleasePipeline::predict(const std::string& name,
                                                                          const Inputs& inputs, const Model& given,
                                                                          StageMilliseconds& timings,
                                                                          const std::stop_token& stop) const {
    Model model = given;
    if (!model) {
        if (name == "Albert") {
            model = baseAlbert();
        } else if (const auto found = models_.find(name); found != models_.end()) {
            model = found->second;
        }
    }
    if (!model) throw KokoroAneV3Error::missingModel(name);
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, cm::MLFeatureValue> features;
    const auto& declared = model->modelDescription().inputDescriptionsByName;
    for (const auto& [input, array] : inputs) {
        Array value = array;
        // Each array is converted to the float type the model declares, so callers can pass half
        // precision without knowing which precision a bundle expects. Arrays that already match,
        // and inputs the model does not declare, go through unchanged.
        if (const auto found = declared.find(input); found != declared.end() && found->second.multiArrayConstraint) {
            const auto type = found->second.multiArrayConstraint->dataType;
            if (type == cm::MLMultiArrayDataType::float16 && array->dataType() != type)
                value = Arrays::float16Array(array->shape(), *array);
            else if (type == cm::MLMultiArrayDataType::float32 && array->dataType() != type)
                value = Arrays::float32Array(array->shape(), *array);
        }
        features.emplace(input, cm::MLFeatureValue(std::move(value)));
    }
    // The last chance to cancel: the stop token is not passed to the prediction, so one that has
    // started runs to its end.
    platform::dispatch::checkCancellation(stop);
    auto output = model->prediction(cm::MLDictionaryFeatureProvider(std::move(features)));
    // Adds to the entry, so repeated calls under one name sum up. The time includes input
    // conversion but not model lookup, and nothing is recorded if the prediction throws.
    timings[name] += millisecondsSince(start);
    return output;
}

KokoroAneV3Pipeline::Encoded KokoroAneV3ReleasePipeline::encode(std::span<const std::int32_t> inputIds,
                                                               std::span<const float> style, float speed,
                                                               std::span<const KokoroAnePauses::Span> pauses,
                                                               std::stop_token stop) {
    // Input is checked before the lock is taken, so a bad call fails without waiting for a running
    // encode. encodeNow() depends on the 256 values, since it slices the style without checking.
    if (!validIds(inputIds) || style.size() != 256 || !allFinite(style) ||
        !KokoroAneConstants::speedFitsHalfPrecision(speed))
        throw KokoroAneV3Error::invalidInput(kInvalidArguments);
    std::lock_guard stage(encodeStage_);
    observe("encode");
    // Reports the end on every way out, including an exception from encodeNow(). It is declared
    // after the lock and so destroyed first: "encode end" is observed while encodeStage_ is still
    // held, and cannot overlap the next call's "encode".
    struct Leave {
        const KokoroAneV3ReleasePipeline& pipeline;
        ~Leave() { pipeline.observe("encode end"); }
    } leave{*this};
    // No fixed durations here, so the model's predicted durations are used.
    auto encoding = std::make_shared<Encoding>(encodeNow(inputIds, style, speed, pauses, std::nullopt, stop));
    return Encoded{std::vector<std::int32_t>(inputIds.begin(), inputIds.end()), std::move(encoding)};
}

// The shared core of encode() and prewarm(). It takes no lock and does not check the ids or style,
// so callers do both first. With fixedDurations the predicted durations and the pauses are
// ignored.
KokoroAneV3ReleasePipeline::Encoding KokoroAneV3ReleasePipeline::encodeNow(
    std::span<const std::int32_t> ids, std::span<const float> style, float speed,
    std::span<const KokoroAnePauses::Span> pauses, std::optional<std::span<const std::int32_t>> fixedDurations,
    const std::stop_token& stop) const {
    StageMilliseconds timings;
    const std::int64_t n = static_cast<std::int64_t>(ids.size());
    // Only the second half of the style, values 128 to 255, feeds the stages here; the full style
    // is kept in voice for decoding.
    const Array styleS = Arrays::float16Array(std::vector<std::int64_t>{1, 128}, style.subspan(128, 128));
    const float speedValue[] = {speed};
    const Array speedArray = Arrays::float16Array(std::vector<std::int64_t>{1}, speedValue);
    const Array inputIds = Arrays::int32Array(std::vector<std::int64_t>{1, n}, ids);
    const std::vector<std::int32_t> ones(ids.size(), 1);
    const Array mask = Arrays::int32Array(std::vector<std::int64_t>{1, n}, ones);

    // Albert: the smallest bucket that holds the ids, padded and masked; the base model beyond.
    Array bertDur;
    // With buckets {48, 128}, 50 ids go to 128: 78 padding zeros are added, and the mask holds 50
    // ones followed by 78 zeros. Ids longer than the largest bucket take the else branch at their
    // true length.
    if (const auto b = bucket(static_cast<int>(n), albertBuckets_, {})) {
        std::vector<std::int32_t> padded(static_cast<std::size_t>(*b), 0), paddedMask(static_cast<std::size_t>(*b), 0);
        std::copy(ids.begin(), ids.end(), padded.begin());
        std::fill_n(paddedMask.begin(), ids.size(), 1);
        const std::vector<std::int64_t> shape{1, *b};
        const std::string name = "Albert_" + std::to_string(*b);
        const auto out = predict(name, {{"input_ids", Arrays::int32Array(shape, padded)},
                                        {"attention_mask", Arrays::int32Array(shape, paddedMask)}},
                                 nullptr, timings, stop);
        std::vector<float> values = Arrays::readFloats(requireArray(*out, "bert_dur"));
        const std::size_t needed = static_cast<std::size_t>(n) * kBertWidth;
        if (values.size() < needed)
            throw KokoroAneV3Error::invalidInput("bert_dur of " + name + " holds " + std::to_string(values.size()) +
                                                 " values, fewer than " + std::to_string(needed));
        // Keeps the leading rows, which belong to the real tokens: 50 ids out of bucket 128 keep
        // 50 x 768 = 38400 values. From here on the stages see the unpadded length, matching
        // inputIds and mask.
        values.resize(needed);
        bertDur = Arrays::float16Array(std::vector<std::int64_t>{1, n, kBertWidth}, values);
    } else {
        const auto out = predict("Albert", {{"input_ids", inputIds}, {"attention_mask", mask}}, nullptr, timings, stop);
        bertDur = single16(requireArray(*out, "bert_dur"));
    }
    const auto post = predict("PostAlbert",
                              {{"bert_dur", bertDur}, {"input_ids", inputIds}, {"attention_mask", mask},
                               {"style_s", styleS}, {"speed", speedArray}},
                              nullptr, timings, stop);

    Encoding encoded;
    // Fixed durations are taken as they are, without rounding or the minimum of one frame, and
    // silentFrames stays empty.
    if (fixedDurations) {
        encoded.durations.assign(fixedDurations->begin(), fixedDurations->end());
    } else {
        const std::vector<float> predicted = Arrays::readFloats(requireArray(*post, "duration"));
        encoded.durations.reserve(predicted.size());
        // The range check must come before the cast, as converting NaN or an out-of-range float to
        // an integer is undefined. Rounding then gives at least one frame per entry: 0.2 becomes
        // 1, and 2.5 becomes 3.
        for (const float value : predicted) {
            // A negative zero passes: it is not below zero.
            if (!std::isfinite(value) || value < 0 || value > static_cast<float>(kFrameCap))
                throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
            encoded.durations.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(value))));
        }
        // Pauses work on whole frames, so they come after rounding. The total is summed
        // afterwards, so the limits below apply to the durations as pauses leave them.
        encoded.silentFrames = KokoroAnePauses::apply(pauses, encoded.durations);
    }
    std::int64_t total = 0;
    for (const std::int32_t d : encoded.durations) total += d;
    if (encoded.durations.empty() || total < 2)
        throw KokoroAneV3Error::invalidInput("Expected at least 2 acoustic frames");
    // Checked before alignment, so the per-frame arrays are not built for an over-long utterance.
    if (total > kFrameCap) throw KokoroAneError::acousticFramesExceedCap(total, kFrameCap);

    const auto alignStart = std::chrono::steady_clock::now();
    const Array d = single16(requireArray(*post, "d"));
    const Array tEn = single16(requireArray(*post, "t_en"));
    const auto [en, asr] = KokoroAneV3Alignment::expand(*d, *tEn, encoded.durations);
    // Alignment bypasses predict(), so its time is added by hand; it covers the two copies as well
    // as the expansion.
    timings["Alignment"] += millisecondsSince(alignStart);

    const auto prosody = predict("Prosody", {{"en", en}, {"style_s", styleS}}, nullptr, timings, stop);
    const cm::MLMultiArray& f0 = requireArray(*prosody, "F0");
    const cm::MLMultiArray& noise = requireArray(*prosody, "N");
    encoded.f0 = Arrays::readFloats(f0);
    encoded.noise = Arrays::readFloats(noise);
    // Silencing edits the copies just read, not the model's output. It must follow the prosody
    // prediction, which produces the values it changes.
    if (!encoded.silentFrames.empty())
        KokoroAnePauses::silence(encoded.f0, encoded.noise, encoded.silentFrames, encoded.durations);

    // asr is kept as raw half-precision bits, while f0 and noise are floats. Shapes are stored
    // beside the flat values so that decoding can rebuild the arrays.
    encoded.asr = Arrays::float16Bits(*asr);
    encoded.asrChannels = static_cast<int>(asr->shape().at(1));
    encoded.f0Shape = f0.shape();
    encoded.noiseShape = noise.shape();
    encoded.acousticFrames = static_cast<int>(total);
    encoded.voice.assign(style.begin(), style.end());
    // Moved last, after every stage above has added its time.
    encoded.stageMilliseconds = std::move(timings);
    return encoded;
}

// Guards decoding against state whose sizes disagree. The returned reference points into the
// shared state, so the Encoded must outlive its use.
const KokoroAneV3ReleasePipeline::Encoding& KokoroAneV3ReleasePipeline::encoding(const Encoded& encoded) {
    if (!encoded.state) throw KokoroAneV3Error::invalidInput("Encoded state is missing");
    // The cast is unchecked: state must be one that encode() produced.
    const auto& e = *static_cast<const Encoding*>(encoded.state.get());
    // Element count of a shape, 0 for an empty one. A negative dimension or an overflowing product
    // gives -1, which no real size equals, so the comparisons below fail. The n > 0 test keeps a
    // zero dimension out of the division.
    const auto count = [](const std::vector<std::int64_t>& shape) {
        std::int64_t product = shape.empty() ? 0 : 1;
        for (const auto n : shape) {
            if (n < 0 || (n > 0 && product > std::numeric_limits<std::int64_t>::max() / n)) return std::int64_t{-1};
            product *= n;
        }
        return product;
    };
    const std::int64_t frames = e.acousticFrames;
    std::int64_t sum = 0;
    for (const auto d : e.durations) sum += d;
    if (frames < 1 || frames > kFrameCap || sum != frames)
        throw KokoroAneV3Error::invalidInput("Encoded acousticFrames does not match its durations");
    if (e.voice.size() < 128) throw KokoroAneV3Error::invalidInput("Encoded voice holds fewer than 128 values");
    if (e.asrChannels < 1 || static_cast<std::int64_t>(e.asr.size()) != e.asrChannels * frames)
        throw KokoroAneV3Error::invalidInput("Encoded asr does not hold asrChannels x acousticFrames values");
    if (count(e.f0Shape) != static_cast<std::int64_t>(e.f0.size()) || e.f0Shape.size() < 2)
        throw KokoroAneV3Error::invalidInput("Encoded f0 does not match f0Shape");
    if (count(e.noiseShape) != static_cast<std::int64_t>(e.noise.size()) || e.noiseShape.size() < 2)
        throw KokoroAneV3Error::invalidInput("Encoded noise does not match noiseShape");
    // Prosody gives two values per acoustic frame, so 120 frames need exactly 240 f0 values, and
    // the same holds for noise below.
    if (static_cast<std::int64_t>(e.f0.size()) != 2 * frames)
        throw KokoroAneV3Error::invalidInput("Encoded f0 is not 2 x acousticFrames long");
    if (static_cast<std::int64_t>(e.noise.size()) != 2 * frames)
        throw KokoroAneV3Error::invalidInput("Encoded noise is not 2 x acousticFrames long");
    return e;
}

// Returns the first size that fits, which is the smallest only because the sizes are ascending.
// For 130 with {120, 200, 400} it gives 200, or 400 if 200 is excluded. Nothing fits above the
// largest size. encodeNow() also uses it with token counts.
std::optional<int> KokoroAneV3ReleasePipeline::bucket(int frames, std::span<const int> sizes,
                                                      const std::set<int>& excluded) {
    for (const int n : sizes)
        if (n >= frames && !excluded.contains(n)) return n;
    return std::nullopt;
}

// Pairs the two lists by position and repeats the last entry of the shorter one, so each size is
// covered without running every combination. Tokens {48, 128} with frames {120, 200, 400} give
// (47, 120), (128, 200) and (128, 400) when PostAlbert is not CPU only. Without decoder buckets
// the two default frame counts are used.
std::vector<std::pair<int, int>> KokoroAneV3ReleasePipeline::prewarmShapes(std::span<const int> albert,
                                                                           std::span<const int> decoder,
                                                                           cm::MLComputeUnits postAlbert) {
    static const int defaults[] = {120, 200};
    const std::span<const int> frames = decoder.empty() ? std::span<const int>(defaults) : decoder;
    std::vector<std::pair<int, int>> shapes;
    if (albert.empty()) return shapes;
    const std::size_t count = std::max(albert.size(), frames.size());
    for (std::size_t i = 0; i < count; ++i) {
        int tokens = albert[std::min(i, albert.size() - 1)];
        // 47 ids still fit the 48 bucket, so Albert is warmed as before; only the unpadded stages
        // after it see the different length.
        if (tokens == 48 && postAlbert != cm::MLComputeUnits::cpuOnly) tokens = 47;
        shapes.emplace_back(tokens, frames[std::min(i, frames.size() - 1)]);
    }
    return shapes;
}

// Spreads the frames so that the sum is exact, with the remainder going to the first tokens. For
// 47 tokens and 120 frames, 26 tokens get 3 and 21 get 2: 78 + 42 = 120. With fewer frames than
// tokens, the last ones get 0.
std::vector<std::int32_t> KokoroAneV3ReleasePipeline::evenDurations(int tokens, int frames) {
    std::vector<std::int32_t> durations;
    if (tokens <= 0) return durations;
    for (int k = 0; k < tokens; ++k) durations.push_back(frames / tokens + (k < frames % tokens ? 1 : 0));
    return durations;
}

// Runs a full encode and decode for each shape and returns the times summed by stage. Errors and
// cancellation leave the loop, so the remaining shapes are not run.
KokoroAneV3Pipeline::StageMilliseconds KokoroAneV3ReleasePipeline::prewarm(std::span<const float> style,
                                                                          std::stop_token stop) {
    if (style.size() != 256 || !allFinite(style))
        throw KokoroAneV3Error::invalidInput("Expected a finite 256-value style");
    StageMilliseconds total;
    for (const auto& [tokens, frames] : prewarmShapes(albertBuckets_, decoderBuckets(), postAlbertUnits_)) {
        // Only the length matters for warming, so zeros serve as ids. They still pass through
        // validIds(), which rejects a token count outside 2 to 512.
        const std::vector<std::int32_t> ids(static_cast<std::size_t>(std::max(tokens, 0)), 0);
        const std::vector<std::int32_t> durations = evenDurations(tokens, frames);
        Encoding encoded;
        {
            std::lock_guard stage(encodeStage_);
            if (!validIds(ids)) throw KokoroAneV3Error::invalidInput(kInvalidArguments);
            encoded = encodeNow(ids, style, 1.0f, {}, std::span<const std::int32_t>(durations), stop);
        }
        // Called after encodeStage_ is released and before decodeStage_ is taken, so this function
        // holds neither stage during a bucket load.
        const auto [bucket, loadMilliseconds] = bucketForDecode(frames, stop);
        StageMilliseconds timings = std::move(encoded.stageMilliseconds);
        {
            std::lock_guard stage(decodeStage_);
            // The entry appears only when a load took time.
            if (loadMilliseconds > 0) timings["BucketLoad"] += loadMilliseconds;
            decodeAudio(encoded, bucket, timings, stop);
            // Done for each shape while decodeStage_ is still held, so it cannot run in the middle
            // of another holder's decode.
            releaseFoldedWorkspace();
        }
        for (const auto& [name, milliseconds] : timings) total[name] += milliseconds;
    }
    // Runs once after the last shape, and is skipped if a shape throws.
    releaseFoldedBuckets();
    return total;
}

// Passes no hooks, so the constructor's default applies.
std::shared_ptr<KokoroAneV3Pipeline> KokoroAneV3Factory::makePipeline(const PipelineFolders& folders,
                                                                     const KokoroAneComputeUnits& units,
                                                                     KokoroAneVocoderPrecision vocoderPrecision) {
    return std::make_shared<KokoroAneV3ReleasePipeline>(folders.base, folders.fast, folders.decoder, folders.fold,
                                                        units, vocoderPrecision);
}

}  // namespace aurelon
