/*
 * Turns text into audio samples by running three Core ML models in turn: one reads the whole
 * prompt, one extends it token by token, and one renders the resulting codes as sound. synthesize
 * drives the order. It moves the first model's cache outputs into a new state of the second
 * through cacheLayout and seedState, then alternates between sampleTopK and a decode step until
 * the end token or the context's limit. The logits travel in one vector that floatBuffer refills
 * at each step. An output of an unexpected element type or with strided storage ends the call with
 * a SynthesisError.
 */
#include "aurelon/tts/neutts/NeuTtsSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/NeuTtsPrompt.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLState;
using Clock = std::chrono::steady_clock;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives null both for an absent output and for one that is not an array, so callers need one test.
// The pointer owns nothing: the provider must stay alive while the array is read.
const MLMultiArray* outputArray(const MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue().get();
}

std::string bufferName(const char* half, std::int64_t layer) {
    return std::string(half) + std::to_string(layer);
}

// An empty shape counts as one element and a zero dimension gives 0. A negative dimension or a
// product beyond 64 bits gives -1, which no real size can equal.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape)
        if (dimension < 0 || __builtin_mul_overflow(count, dimension, &count)) return -1;
    return count;
}

bool isFloat(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32;
}

std::string valuesText(std::int64_t count) {
    return std::to_string(count) + " values";
}

// A prefill cache output as seeding reads it: contiguous float storage of the expected size.
void checkCacheOutput(const MLMultiArray& array, const char* name, std::int64_t needed) {
    if (!isFloat(array.dataType()))
        throw SynthesisError::missingOutput(std::string(name) + " (" +
                                            platform::coreml::dataTypeName(array.dataType()) + ")");
    // Seeding reads the data as one flat run. Two rows of 8,192 values with a row stride of 16,384
    // would pass the count test, but offset 8,192 would land in the gap between the rows.
    if (!array.isContiguous())
        throw SynthesisError::missingOutput(std::string(name) + " (strided " +
                                            ModelOutputs::shapeText(array.strides()) + ", " +
                                            valuesText(array.count()) + ")");
    if (array.count() != needed)
        throw SynthesisError::missingOutput(std::string(name) + " (" + valuesText(array.count()) +
                                            "; expected " + std::to_string(needed) + ")");
}

// The offset counts elements, not bytes, as it is added after the cast. Whatever is not half
// precision is read as single precision, so checkCacheOutput must have accepted the source first.
void toHalf(const MLMultiArray& source, std::int64_t offset, std::int64_t count, std::uint16_t* out) {
    if (source.dataType() == MLMultiArrayDataType::float16)
        std::memcpy(out, static_cast<const std::uint16_t*>(source.dataPointer()) + offset,
                    static_cast<std::size_t>(count) * sizeof(std::uint16_t));
    else
        platform::accelerate::convertFloatToHalf(static_cast<const float*>(source.dataPointer()) + offset,
                                                 out, static_cast<std::size_t>(count));
}

}  // namespace

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::missingOutput(std::string what) {
    // The message is built before `what` is moved into detail_; the other way round it would quote
    // a moved-from string.
    SynthesisError error(Kind::missingOutput, "Model output '" + what + "' missing or has unexpected type");
    error.detail_ = std::move(what);
    return error;
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noSpeechGenerated() {
    return SynthesisError(Kind::noSpeechGenerated, "The language model produced no speech tokens");
}

std::int32_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                           std::optional<std::int32_t> excluding, SplitMix64& rng) {
    // Slots fill in order, so the filled ones are always a prefix; k past the usable logits thus
    // comes down to drawing among the filled slots only.
    constexpr std::int64_t kMaxStackSlots = 256;
    // At least one slot exists even for empty logits, where nothing fills it and the result is -1.
    // A k of 100 over three logits gives three slots, so the input bounds the memory, not k.
    const std::int64_t slots =
        std::clamp<std::int64_t>(k, 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(logits.size())));
    std::int32_t stackIndex[kMaxStackSlots];
    float stackValue[kMaxStackSlots];
    std::vector<std::int32_t> heapIndex;
    std::vector<float> heapValue;
    std::int32_t* index = stackIndex;
    float* value = stackValue;
    if (slots > kMaxStackSlots) {
        heapIndex.resize(static_cast<std::size_t>(slots));
        heapValue.resize(static_cast<std::size_t>(slots));
        index = heapIndex.data();
        value = heapValue.data();
    }
    constexpr float kEmpty = -std::numeric_limits<float>::infinity();
    std::fill(index, index + slots, -1);
    std::fill(value, value + slots, kEmpty);

    const std::int64_t skip = excluding ? *excluding : -1;
    // While a slot is empty its −∞ is the smallest value, so `minimum` points to the first empty
    // slot and the floor stays at −∞. With k 2 and logits 3, 1, 2, 5 the slots go (3, empty), (3,
    // 1), (3, 2), (3, 5), and the floor reaches 1, 2 and then 3.
    std::int64_t minimum = 0;
    float floor = kEmpty;
    const float* data = logits.data();
    const auto size = static_cast<std::int64_t>(logits.size());
    // Once the slots are full, a logit changes them only above the floor, which only rises: blocks
    // with none above it are passed over after one comparison per logit, which vectorises.
    constexpr std::int64_t kBlock = 64;
    for (std::int64_t start = 0; start < size; start += kBlock) {
        const std::int64_t end = std::min(size, start + kBlock);
        int above = 0;
        for (std::int64_t i = start; i < end; ++i) above |= data[i] > floor ? 1 : 0;
        if (above == 0) continue;
        for (std::int64_t i = start; i < end; ++i) {
            const float v = data[i];
            if (!(v > floor) || i == skip) continue;  // NaN and ties never replace
            index[minimum] = static_cast<std::int32_t>(i);
            value[minimum] = v;
            minimum = 0;
            for (std::int64_t s = 1; s < slots; ++s)
                if (value[s] < value[minimum]) minimum = s;
            floor = value[minimum];
        }
    }
    std::int64_t filled = 0;
    while (filled < slots && index[filled] >= 0) ++filled;
    if (filled == 0) return -1;

    // Subtracting the largest value puts the exponents of finite logits at or below zero. The
    // largest slot then weighs exactly 1, and exp cannot overflow even at the smallest
    // temperature, which multiplies differences by a million.
    float largest = value[0];
    for (std::int64_t s = 1; s < filled; ++s) largest = std::max(largest, value[s]);
    const float inverse = 1.0f / (temperature > 1e-6f ? temperature : 1e-6f);
    float* weight = value;  // each slot's value is read once, then its weight takes its place
    float sum = 0;
    for (std::int64_t s = 0; s < filled; ++s) {
        weight[s] = std::exp(inverse * (value[s] - largest));
        sum += weight[s];
    }
    // A kept logit of +∞ ends up here: ∞ − ∞ is NaN, which makes the sum NaN. The negated
    // comparison catches that, where `sum <= 0` would not.
    if (!(sum > 0)) return index[0];
    float u = rng.nextFloat();
    // Takes each slot's share off the draw until nothing is left. With two equal weights a draw of
    // 0.6 leaves 0.1 after slot 0 and falls below zero at slot 1, which is returned.
    for (std::int64_t s = 0; s < filled; ++s) {
        u -= weight[s] / sum;
        if (u <= 0 || std::isnan(u)) return index[s];
    }
    return index[filled - 1];
}

void NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array, const std::string& name,
                                    std::vector<float>& out) {
    const MLMultiArrayDataType type = array.dataType();
    if (!isFloat(type))
        throw SynthesisError::missingOutput("unexpected dataType " +
                                            std::to_string(static_cast<std::int32_t>(type)));
    if (!array.isContiguous())
        throw SynthesisError::missingOutput(name + " (strided " + ModelOutputs::shapeText(array.strides()) +
                                            ", " + valuesText(array.count()) + ")");
    const auto count = static_cast<std::size_t>(array.count());
    // Resizing keeps the vector's capacity, so passing the same vector at each decode step needs
    // no new allocation for outputs of equal size.
    out.resize(count);
    if (count == 0) return;
    if (type == MLMultiArrayDataType::float16)
        platform::accelerate::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()),
                                                 out.data(), count);
    else
        std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
}

NeuTtsSynthesizer::CacheLayout NeuTtsSynthesizer::cacheLayout(const platform::coreml::MLModel& decode) {
    const auto& states = decode.modelDescription().stateDescriptionsByName;
    // Gives -1 for a buffer that is absent, has no constraint or is not half precision. Once
    // layerElements is known to be positive, -1 cannot match it, so one comparison below covers
    // these cases and a differing size.
    const auto bufferOf = [&](const std::string& name) -> std::int64_t {
        const auto found = states.find(name);
        if (found == states.end() || !found->second.stateConstraint ||
            found->second.stateConstraint->dataType != MLMultiArrayDataType::float16)
            return -1;
        return elementCount(found->second.stateConstraint->bufferShape);
    };
    CacheLayout layout;
    layout.layerElements = bufferOf("kv_k_0");
    if (layout.layerElements <= 0) throw SynthesisError::missingOutput("kv_k_0");
    // Either half is enough to enter the loop, so a state with kv_k_3 but no kv_v_3 fails by name
    // instead of ending the count at three layers. Counting stops at the first number that has
    // neither half, so layers must be numbered without a gap.
    while (states.count(bufferName("kv_k_", layout.layerCount)) ||
           states.count(bufferName("kv_v_", layout.layerCount))) {
        for (const char* half : {"kv_k_", "kv_v_"}) {
            const std::string name = bufferName(half, layout.layerCount);
            if (bufferOf(name) != layout.layerElements)
                throw SynthesisError::missingOutput(name + " (expected " + valuesText(layout.layerElements) +
                                                    " of half precision)");
        }
        ++layout.layerCount;
    }
    return layout;
}

void NeuTtsSynthesizer::seedState(MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV,
                                  const CacheLayout& layout) {
    // The product is the length both cache outputs must have, such as 2 × 8,192 = 16,384. Refusing
    // negative factors and overflow here keeps the copy's offsets within the source.
    std::int64_t needed = 0;
    if (layout.layerCount < 0 || layout.layerElements < 0 ||
        __builtin_mul_overflow(layout.layerCount, layout.layerElements, &needed))
        throw SynthesisError::missingOutput("kv_k (no cache layout of " + std::to_string(layout.layerCount) +
                                            " × " + valuesText(layout.layerElements) + ")");
    checkCacheOutput(kvK, "kv_k", needed);
    checkCacheOutput(kvV, "kv_v", needed);

    // Every buffer is checked before the first is written, so a failure leaves the state as it was.
    for (std::int64_t layer = 0; layer < layout.layerCount; ++layer)
        for (const char* half : {"kv_k_", "kv_v_"}) {
            const std::string name = bufferName(half, layer);
            bool fits = false;
            // The callback's own error already says what is wrong with the buffer, so the narrower
            // catch comes first and passes it on. An exception from withMultiArray itself, as for
            // a name the state lacks, becomes a missingOutput with the bare name.
            try {
                state.withMultiArray(name, [&](MLMultiArray& buffer) {
                    fits = buffer.dataType() == MLMultiArrayDataType::float16 && buffer.isContiguous() &&
                           buffer.count() == layout.layerElements;
                    if (!fits)
                        throw SynthesisError::missingOutput(
                            name + " (" + platform::coreml::dataTypeName(buffer.dataType()) + ", " +
                            valuesText(buffer.count()) + "; expected " + valuesText(layout.layerElements) +
                            " of half precision)");
                });
            } catch (const SynthesisError&) {
                throw;
            } catch (const std::exception&) {
                throw SynthesisError::missingOutput(name);
            }
        }

    for (std::int64_t layer = 0; layer < layout.layerCount; ++layer)
        for (const auto& [from, half] : {std::pair{&kvK, "kv_k_"}, std::pair{&kvV, "kv_v_"}})
            // A lambda takes no structured binding before clang 16.
            state.withMultiArray(bufferName(half, layer), [&, source = from](MLMultiArray& buffer) {
                if (buffer.dataPointer() == nullptr) return;
                // The sources are layer-major: with 8,192 elements a layer, layer 1 is read from
                // values 8,192 to 16,383.
                toHalf(*source, layer * layout.layerElements, layout.layerElements,
                       static_cast<std::uint16_t*>(buffer.dataPointer()));
            });
}

// Codes past maxCodecCodes are cut off, so a long result loses its tail and not its start. The
// input is exactly as long as the codes kept, without padding. synthesize turns away an empty list
// before calling this.
std::vector<float> NeuTtsSynthesizer::decodeCodes(std::span<const std::int32_t> codes) const {
    const auto n =
        std::min<std::int64_t>(static_cast<std::int64_t>(codes.size()), NeuTtsConstants::maxCodecCodes);
    const auto input = MLMultiArray::create({1, n}, MLMultiArrayDataType::int32);
    std::copy_n(codes.data(), n, input->data<std::int32_t>());
    const MLDictionaryFeatureProvider features({{"codes", MLFeatureValue::fromMultiArray(input)}});
    const auto outputs = models_.codec->prediction(features);
    const MLMultiArray* audio = outputArray(*outputs, "audio");
    if (!audio) throw SynthesisError::missingOutput("audio");
    std::vector<float> samples;
    floatBuffer(*audio, "audio", samples);
    return samples;
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature,
                                                        std::int64_t topK, std::uint64_t seed) const {
    const auto speakers = NeuTtsConstants::speakers();
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end())
        throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
    // Without words of its own the prompt is the reference alone: the model would still speak at
    // least the 50 tokens it must generate, a second or more of sound for no text.
    const std::u32string scalars = platform::foundation::unicode::toCodePoints(text);
    if (std::all_of(scalars.begin(), scalars.end(),
                    [](char32_t c) { return platform::foundation::unicode::isWhitespace(c); }))
        throw NeuTtsPrompt::PromptError::emptyText();
    const auto reference =
        NeuTtsPrompt::SpeakerReference::load(models_.repoDir / "samples" / (std::string(speaker) + ".json"));
    const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
    const std::vector<std::int32_t> prompt = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
    // Looked up before any model runs, so a vocabulary without the end token fails early rather
    // than after the prefill.
    const std::int32_t endToken = NeuTtsPrompt::special(tokenizer, NeuTtsPrompt::speechEnd);
    const auto promptLength = static_cast<std::int64_t>(prompt.size());

    Result result;
    // Prefill: the whole prompt in one call over the fixed window.
    const auto prefillStart = Clock::now();
    const auto ids = MLMultiArray::create({1, NeuTtsConstants::prefillLength}, MLMultiArrayDataType::int32);
    // The window has a fixed length, so the ids after the prompt are zeros and input_len tells the
    // model how many count. The prompt must not be longer than prefillLength.
    std::fill_n(ids->data<std::int32_t>(), NeuTtsConstants::prefillLength, 0);
    std::copy(prompt.begin(), prompt.end(), ids->data<std::int32_t>());
    const auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(promptLength);
    std::shared_ptr<MLFeatureProvider> prefilled = models_.prefill->prediction(
        MLDictionaryFeatureProvider({{"input_ids", MLFeatureValue::fromMultiArray(ids)},
                                     {"input_len", MLFeatureValue::fromMultiArray(length)}}));
    const MLMultiArray* logitsLast = outputArray(*prefilled, "logits_last");
    const MLMultiArray* kvK = outputArray(*prefilled, "kv_k");
    const MLMultiArray* kvV = outputArray(*prefilled, "kv_v");
    if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
    result.prefillSeconds = secondsSince(prefillStart);

    const auto state = models_.decode->makeState();
    seedState(*state, *kvK, *kvV, cacheLayout(*models_.decode));
    // These point into `prefilled`, which is released below, so they must not be read from here
    // on.
    kvK = kvV = nullptr;

    // The clock starts after the state has been seeded, so the time for that copy is in neither
    // prefillSeconds nor decodeSeconds.
    const auto decodeStart = Clock::now();
    SplitMix64 rng{seed};
    std::vector<float> logits;
    // logits_last already predicts the first new token, so the loop samples before it runs the
    // decode model.
    floatBuffer(*logitsLast, "logits_last", logits);
    prefilled.reset();  // the cache outputs are in the state now

    // Both arrays are made once and handed to `step`; the loop writes the next id and position
    // into them, so the provider is not rebuilt for each token.
    const auto token = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    const auto position = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    const MLDictionaryFeatureProvider step({{"input_ids", MLFeatureValue::fromMultiArray(token)},
                                            {"cur_len", MLFeatureValue::fromMultiArray(position)}});
    std::vector<std::int32_t> generated;
    generated.reserve(
        static_cast<std::size_t>(std::max<std::int64_t>(0, NeuTtsConstants::maxContext - promptLength)));
    // Names the output that the current logits came from, so the error below points to the right
    // model.
    const char* logitsName = "logits_last";
    // The prompt occupies positions 0 to promptLength − 1, so the first new token goes to
    // promptLength. A prompt of 768 ids in a context of 2,048 feeds positions 768 to 2,046, which
    // makes 1,279 tokens when no end token is drawn.
    for (std::int64_t p = promptLength; p < NeuTtsConstants::maxContext - 1; ++p) {
        // With a minimum of 50 the end token is barred from the first 50 draws and can come up as
        // the 51st at the earliest.
        const bool endAllowed = static_cast<std::int64_t>(generated.size()) >= NeuTtsConstants::minNewTokens;
        const std::int32_t next =
            sampleTopK(logits, topK, temperature,
                       endAllowed ? std::nullopt : std::optional<std::int32_t>(endToken), rng);
        // Only logits with nothing usable (all NaN or −∞) leave no candidate.
        if (next < 0) throw SynthesisError::missingOutput(logitsName);
        // Stored before the test for the end, so the end token is counted but never fed to the
        // decode model.
        generated.push_back(next);
        if (next == endToken) break;
        token->data<std::int32_t>()[0] = next;
        position->data<std::int32_t>()[0] = static_cast<std::int32_t>(p);
        const auto outputs = models_.decode->prediction(step, *state);
        const MLMultiArray* stepLogits = outputArray(*outputs, "logits");
        if (!stepLogits) throw SynthesisError::missingOutput("logits");
        floatBuffer(*stepLogits, "logits", logits);
        logitsName = "logits";
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<std::int64_t>(generated.size());

    const std::vector<std::int32_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    // Tokens may have been drawn without a speech code among them; without this check the codec
    // would get an input of length zero.
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<std::int64_t>(codes.size());
    const auto codecStart = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(codecStart);
    return result;
}

}  // namespace aurelon
