/*
 * Turns one chunk of token ids and a reference mel into audio samples by running eight Core ML
 * models in sequence. synthesize checks its ids, weights and mel values before loading or running
 * a model, then hands each stage's output to the next runner as flat float arrays, and does the
 * blending, alignment and trimming between stages itself. The runners share one pattern: fetch a
 * model from the store, build named inputs, call predict, read the outputs back. Array lengths
 * carry no layout, so channel counts are derived and checked before they become shapes. The stop
 * token goes only to the store's BERT and sampler lookups.
 */
#include "aurelon/tts/styletts2/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/styletts2/StyleTTS2Constants.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "aurelon/tts/styletts2/StyleTTS2GlueOps.h"
#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"
#include "aurelon/tts/styletts2/StyleTTS2MultiArray.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using Inputs = std::map<std::string, MLFeatureValue>;
using Shape = std::vector<std::int64_t>;

// A full style vector holds kStyle values, 256. The blend splits it into two parts of kHalf, 128
// each, and the later stages receive one part as `s` or `ref`, not the whole vector.
constexpr int kStyle = StyleTTS2Constants::styleDim;
constexpr int kHalf = StyleTTS2Constants::refSplit;

MLFeatureValue floats(std::span<const float> values, const Shape& shape, const std::string& stage) {
    return MLFeatureValue(StyleTTS2MultiArray::makeFloat32(values, shape, stage));
}

// Used for token ids, the length input and BERT's attention mask. The text masks of the other
// stages are floats, so the two helpers are not interchangeable for inputs called a mask.
MLFeatureValue ints(std::span<const std::int32_t> values, const Shape& shape, const std::string& stage) {
    return MLFeatureValue(StyleTTS2MultiArray::makeInt32(values, shape, stage));
}

std::string valuesText(std::size_t count) {
    return std::to_string(count) + " values";
}

// The channel count of an output of `length` values over `count` tokens or frames: a whole, non-zero
// multiple, else invalidTensorShape naming the stage.
int channelsOf(std::size_t length, std::int64_t count, const std::string& stage, const std::string& what) {
    // The test for a count below 1 comes first because the remainder would otherwise divide by
    // zero. For example, 114 values over 57 tokens give 2 channels, while 115 values are refused
    // rather than rounded down, which would shift every later row.
    if (count < 1 || length == 0 || length % static_cast<std::size_t>(count) != 0)
        throw StyleTTS2Error::invalidTensorShape(
            stage, what + ": a non-zero multiple of " + std::to_string(count) + " values",
            valuesText(length));
    return static_cast<int>(length / static_cast<std::size_t>(count));
}

// The counterpart of channelsOf for sizes known in advance. A ref_s of 255 values is reported as
// expected "ref_s of 256 values", got "255 values".
void requireCount(std::size_t length, std::size_t expected, const std::string& stage,
                  const std::string& what) {
    if (length != expected)
        throw StyleTTS2Error::invalidTensorShape(stage, what + " of " + valuesText(expected),
                                                 valuesText(length));
}

// Reads the first output in the model's declared order, without sorting or counting, so it suits
// only models with a single output. Models with several outputs go through orderedValues.
std::vector<float> singleOutput(const MLModel& model, const platform::coreml::MLFeatureProvider& outputs,
                                const std::string& stage) {
    const auto& names = model.modelDescription().outputNames;
    const std::string name = names.empty() ? std::string() : names.front();
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return StyleTTS2MultiArray::extractFloats(*value->multiArrayValue());
}

// Returns the outputs sorted by name, so callers can pick them by position. The count is checked
// against the model description before a value is read, which is what makes indexing values[0] to
// values[expected - 1] valid in the callers. It checks how many outputs there are, not what they
// mean.
std::vector<std::shared_ptr<MLMultiArray>> orderedValues(const MLModel& model,
                                                         const platform::coreml::MLFeatureProvider& outputs,
                                                         std::size_t expected, const std::string& stage) {
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expected)
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    std::vector<std::shared_ptr<MLMultiArray>> values;
    for (const auto& name : names) {
        const auto value = outputs.featureValue(name);
        if (!value || !value->multiArrayValue())
            throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        values.push_back(value->multiArrayValue());
    }
    return values;
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : logger_("StyleTTS2Synthesizer"), store_(std::move(store)) {}

std::shared_ptr<platform::coreml::MLFeatureProvider> StyleTTS2Synthesizer::predict(const MLModel& model,
                                                                                   const Inputs& inputs,
                                                                                   const std::string& stage) {
    const platform::coreml::MLDictionaryFeatureProvider provider(inputs);
    // Only the prediction itself is wrapped. The input arrays are built while the caller's
    // arguments are evaluated, and the model is fetched before that, so errors from either reach
    // the caller as they were thrown.
    try {
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// Sorting a copy of the names makes positions independent of the order in which a model declares
// its outputs. The comparison is by bytes, so a name ending in "10" would sort before one ending
// in "2".
std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const MLModel& model) {
    std::vector<std::string> names = model.modelDescription().outputNames;
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<float> StyleTTS2Synthesizer::runTextEncoder(std::span<const std::int32_t> tokenIds) const {
    const std::string stage = "text_encoder";
    const auto model = store_->textEncoder();
    const auto realN = static_cast<std::int64_t>(tokenIds.size());
    // The model takes the length as an array of one element, so this must be a named variable that
    // the span below can point to.
    const std::int32_t length = static_cast<std::int32_t>(realN);
    // The ids go in unpadded, so the mask has the same value, 0, for all of them. BERT's mask
    // works the other way round: there 1 marks a real token and 0 the padding.
    const std::vector<float> mask(tokenIds.size(), 0.0f);
    const auto outputs = predict(*model,
                                 {{"tokens", ints(tokenIds, {1, realN}, stage)},
                                  {"input_lengths", ints(std::span(&length, 1), {1}, stage)},
                                  {"text_mask", floats(mask, {1, realN}, stage)}},
                                 stage);
    return singleOutput(*model, *outputs, stage);
}

// Pads the ids with zeros to paddedT, runs BERT, and cuts the padding off d_en again. bertDur
// keeps its padded length because the sampler is given it as an embedding of paddedT rows. The
// model is chosen from the real token count, so the caller's paddedT has to be the length that
// this model takes; synthesize derives it from the same count.
StyleTTS2Synthesizer::BertOutputs StyleTTS2Synthesizer::runBert(std::span<const std::int32_t> tokenIds,
                                                                int paddedT, std::stop_token stop) const {
    const std::string stage = "bert";
    const auto realN = static_cast<int>(tokenIds.size());
    // Must come before the copy below: the buffers hold exactly paddedT entries, and a longer id
    // list would be written past their end.
    if (realN > paddedT) throw StyleTTS2Error::textTooLong(realN, paddedT);
    const auto model = store_->bertModel(realN, stop);
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(paddedT), 0);
    std::vector<std::int32_t> mask(static_cast<std::size_t>(paddedT), 0);
    std::copy(tokenIds.begin(), tokenIds.end(), tokens.begin());
    std::fill_n(mask.begin(), realN, 1);
    const auto outputs = predict(
        *model,
        {{"tokens", ints(tokens, {1, paddedT}, stage)}, {"attention_mask", ints(mask, {1, paddedT}, stage)}},
        stage);
    const auto values = orderedValues(*model, *outputs, 2, stage);
    BertOutputs result;
    result.bertDur = StyleTTS2MultiArray::extractFloats(*values[0]);
    const Shape shape = StyleTTS2MultiArray::shape(*values[1]);
    // The slicing below relies on rows of exactly paddedT values. A model answering [1, 4, 64]
    // when 57 was asked for would otherwise have its channels cut at the wrong places.
    if (shape.size() != 3 || shape[2] != paddedT || shape[0] < 1)
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                 ModelOutputs::shapeText(shape));
    const std::int64_t channels = shape[1];
    const std::vector<float> dEn = StyleTTS2MultiArray::extractFloats(*values[1]);
    result.dEnChannels = static_cast<int>(channels);
    result.dEn.resize(static_cast<std::size_t>(channels * realN));
    // d_en is stored channel by channel, so the padding sits at the end of each row and cannot be
    // dropped with one resize. With 10 real tokens padded to 57, channel 1 is copied from offsets
    // 57 to 66 into offsets 10 to 19.
    for (std::int64_t c = 0; c < channels; ++c)
        std::copy_n(dEn.begin() + c * paddedT, realN, result.dEn.begin() + c * realN);
    return result;
}

// Expects the mel band by band: the value for band b and frame f is at b × frames + f. A 12-frame
// mel of 80 bands therefore holds 960 values.
std::vector<float> StyleTTS2Synthesizer::runRefEncoder(std::span<const float> mel, int frames) const {
    const std::string stage = "ref_encoder";
    const int bands = StyleTTS2Constants::melNMels;
    // Checked before the size comparison, because a negative count would turn into a huge unsigned
    // number there, and zero frames with an empty mel would match exactly.
    if (frames < 1)
        throw StyleTTS2Error::invalidTensorShape(stage, "at least 1 mel frame",
                                                 std::to_string(frames) + " frames");
    requireCount(mel.size(), static_cast<std::size_t>(bands) * static_cast<std::size_t>(frames), stage,
                 "mel of " + std::to_string(bands) + " x " + std::to_string(frames));
    const auto model = store_->refEncoder();
    const auto outputs = predict(*model, {{"mel", floats(mel, {1, 1, bands, frames}, stage)}}, stage);
    return singleOutput(*model, *outputs, stage);
}

// Draws the noise, then runs the sampler on BERT's padded output and the reference style.
// tokenCount only selects the model; the embedding's length is paddedT. The size of the result is
// not checked here but in synthesize.
std::vector<float> StyleTTS2Synthesizer::runFusedSampler(std::span<const float> bertDur, int bertDurChannels,
                                                         int paddedT, std::span<const float> refS,
                                                         std::uint64_t noiseSeed, int tokenCount,
                                                         std::stop_token stop) const {
    const std::string stage = "fused_diffusion_sampler";
    const auto model = store_->samplerModel(tokenCount, stop);
    // A fresh source per call: the noise depends on the seed alone.
    StyleTTS2NoiseSource noise(noiseSeed);
    // Both arrays come from one stream, so the order of the two draws matters: noise_init takes
    // the first 256 values and noises_aux the following 1024. Swapping them would change the audio
    // for every seed.
    const std::vector<float> noiseInit = noise.nextGaussianArray(kStyle);
    const std::vector<float> noisesAux = noise.nextGaussianArray(4 * kStyle);
    const auto outputs =
        predict(*model,
                {{"noise_init", floats(noiseInit, {1, 1, kStyle}, stage)},
                 {"noises_aux", floats(noisesAux, {4, 1, 1, kStyle}, stage)},
                 {"embedding", floats(bertDur, {1, paddedT, bertDurChannels}, stage)},
                 {"features", floats(refS, {1, static_cast<std::int64_t>(refS.size())}, stage)}},
                stage);
    return singleOutput(*model, *outputs, stage);
}

StyleTTS2Synthesizer::DurationOutputs StyleTTS2Synthesizer::runDurationPredictor(
    std::span<const float> dEn, int dEnChannels, int realN, std::span<const float> s) const {
    const std::string stage = "duration_predictor";
    const auto model = store_->durationPredictor();
    // The clamp keeps a negative realN from becoming an enormous vector size. As in the text
    // encoder, the sequence is unpadded and the mask is all zeros.
    const std::vector<float> mask(static_cast<std::size_t>(std::max(realN, 0)), 0.0f);
    const auto outputs = predict(*model,
                                 {{"d_en", floats(dEn, {1, dEnChannels, realN}, stage)},
                                  {"s", floats(s, {1, kHalf}, stage)},
                                  {"text_mask", floats(mask, {1, realN}, stage)}},
                                 stage);
    const auto values = orderedValues(*model, *outputs, 2, stage);
    // The first name in sorted order is taken as d, the second as the logits. The logits stay a
    // multi-array because synthesize still needs their shape and roundDurations takes them in that
    // form.
    return {StyleTTS2MultiArray::extractFloats(*values[0]), values[1]};
}

StyleTTS2Synthesizer::F0nHar StyleTTS2Synthesizer::runFusedF0nHarSource(std::span<const float> en,
                                                                        int enChannels, int totalFrames,
                                                                        std::span<const float> s) const {
    const std::string stage = "fused_f0n_har_source";
    const auto model = store_->fusedF0nHarSource();
    const auto outputs = predict(
        *model,
        {{"en", floats(en, {1, enChannels, totalFrames}, stage)}, {"s", floats(s, {1, kHalf}, stage)}},
        stage);
    const auto values = orderedValues(*model, *outputs, 3, stage);
    // Fields are filled by position, so the model's three output names must sort in the order f0,
    // n, har. A renamed output could exchange two curves without failing the count check.
    return {StyleTTS2MultiArray::extractFloats(*values[0]), StyleTTS2MultiArray::extractFloats(*values[1]),
            StyleTTS2MultiArray::extractFloats(*values[2])};
}

// The lengths of f0_pred and n_pred come from the arrays themselves, not from totalFrames, so
// whatever the source stage produced is passed on at its own length.
std::vector<float> StyleTTS2Synthesizer::runDecoderPre(std::span<const float> asr, int asrChannels,
                                                       int totalFrames, std::span<const float> f0Pred,
                                                       std::span<const float> nPred,
                                                       std::span<const float> ref) const {
    const std::string stage = "decoder_pre";
    const auto model = store_->decoderPre();
    const auto outputs =
        predict(*model,
                {{"asr", floats(asr, {1, asrChannels, totalFrames}, stage)},
                 {"f0_pred", floats(f0Pred, {1, static_cast<std::int64_t>(f0Pred.size())}, stage)},
                 {"n_pred", floats(nPred, {1, static_cast<std::int64_t>(nPred.size())}, stage)},
                 {"ref", floats(ref, {1, kHalf}, stage)}},
                stage);
    return singleOutput(*model, *outputs, stage);
}

std::vector<float> StyleTTS2Synthesizer::runDecoderUpsample(std::span<const float> xPre, int xPreChannels,
                                                            int xPreFrames, std::span<const float> ref,
                                                            std::span<const float> harSource) const {
    const std::string stage = "decoder_upsample";
    const auto model = store_->decoderUpsample();
    const auto outputs = predict(
        *model,
        {{"x_pre", floats(xPre, {1, xPreChannels, xPreFrames}, stage)},
         {"ref", floats(ref, {1, kHalf}, stage)},
         {"har_source", floats(harSource, {1, 1, static_cast<std::int64_t>(harSource.size())}, stage)}},
        stage);
    return singleOutput(*model, *outputs, stage);
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    int referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed, std::stop_token stop) const {
    const auto realN = static_cast<std::int64_t>(tokenIds.size());
    // Refused here because the token count is later a divisor and a tensor dimension.
    if (realN == 0)
        throw StyleTTS2Error::invalidTensorShape("text_encoder", "at least 1 token id", "0 token ids");
    // An id past the symbol table names no row of the encoders' embeddings, and their gathers read a
    // negative one as a row counted from the end: another symbol, spoken as if it were asked for.
    const auto symbols = static_cast<std::int64_t>(StyleTTS2TextCleaner::vocabularySize());
    for (const std::int32_t id : tokenIds)
        if (id < 0 || id >= symbols)
            throw StyleTTS2Error::inferenceFailed(
                "text_encoder", "token id " + std::to_string(id) + " is outside the symbol table (ids 0 to " +
                                    std::to_string(symbols - 1) + ")");
    // A weight that is not a number (or an infinite one, which blends to one) makes the blended style
    // one too, and with it every sample the decoders give.
    for (const auto& [weight, name] : {std::pair{alpha, "alpha"}, std::pair{beta, "beta"}})
        if (!std::isfinite(weight))
            throw StyleTTS2Error::inferenceFailed(
                "style_blend",
                std::string(name) + (std::isnan(weight) ? " is not a number" : " is infinite"));
    // So would a NaN or an infinity in a reference mel handed in as it is, through the style.
    if (!std::all_of(referenceMel.begin(), referenceMel.end(), [](float v) { return std::isfinite(v); }))
        throw StyleTTS2Error::inferenceFailed("ref_encoder", "reference mel holds a non-finite value");
    // Chunks up to the default length share one padded size, and longer ones move to the bucket
    // that resolveBucket picks. With a default of 57, 40 ids are padded to 57 and 58 ids to 64.
    int paddedT = StyleTTS2Constants::defaultBertTokens;
    if (realN > paddedT) {
        // Capped before narrowing to int: three billion ids would otherwise wrap to a negative
        // count and could pass for a short text. The check two lines down still compares the
        // uncapped realN.
        const int clamped = realN > (1 << 30) ? (1 << 30) : static_cast<int>(realN);
        paddedT = StyleTTS2ModelStore::resolveBucket(clamped);
        if (paddedT < realN) throw StyleTTS2Error::textTooLong(realN, paddedT);
    }
    const int n = static_cast<int>(realN);

    const std::vector<float> tEn = runTextEncoder(tokenIds);
    // Divided by the real token count, since the text encoder sees no padding. bertDur further
    // down is divided by paddedT, because it still includes the padding.
    const int tEnChannels = channelsOf(tEn.size(), n, "text_encoder", "t_en");
    const BertOutputs bert = runBert(tokenIds, paddedT, stop);
    const int bertDurChannels = channelsOf(bert.bertDur.size(), paddedT, "bert", "bert_dur");
    // runBert accepts a channel dimension of zero, which leaves d_en empty. It is caught here
    // before it becomes a dimension of the duration predictor's input.
    if (bert.dEnChannels < 1)
        throw StyleTTS2Error::invalidTensorShape("bert.d_en",
                                                 "[1, C, " + std::to_string(paddedT) + "] with C >= 1",
                                                 "C = " + std::to_string(bert.dEnChannels));
    const std::vector<float> refS = runRefEncoder(referenceMel, referenceMelFrames);
    requireCount(refS.size(), kStyle, "ref_encoder", "ref_s");
    const std::vector<float> sPred =
        runFusedSampler(bert.bertDur, bertDurChannels, paddedT, refS, noiseSeed, n, stop);
    requireCount(sPred.size(), kStyle, "fused_diffusion_sampler", "s_pred");

    // From here on the style exists as two halves: s128 goes to the duration predictor and the F0
    // source, ref128 to both decoder stages.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);
    const DurationOutputs predicted = runDurationPredictor(bert.dEn, bert.dEnChannels, n, style.s128);
    const int dChannels = channelsOf(predicted.d.size(), n, "duration_predictor", "d");
    const Shape logitsShape = StyleTTS2MultiArray::shape(*predicted.logits);
    // One row of logits is needed per token, as the alignment matrix is multiplied with features
    // of n tokens. Only a three-dimensional shape is compared here; other ranks go on to
    // roundDurations unchecked.
    if (logitsShape.size() == 3 && logitsShape[1] != realN)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(realN) + ", C]",
                                                 ModelOutputs::shapeText(logitsShape));
    const std::vector<int> durations = StyleTTS2GlueOps::roundDurations(*predicted.logits);
    // The durations decide the length of everything that follows. Tokens lasting 2, 1 and 4 frames
    // give a matrix of 3 tokens by 7 frames.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    const int frames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) +
                 " frames");

    // Each token's features repeated over its frames, then moved one frame to the right.
    const std::vector<float> dT = StyleTTS2GlueOps::transposeLast2D(predicted.d, n, dChannels);
    std::vector<float> en = StyleTTS2GlueOps::matmulAligned(dT, dChannels, n, alignment.matrix, frames);
    std::vector<float> asr = StyleTTS2GlueOps::matmulAligned(tEn, tEnChannels, n, alignment.matrix, frames);
    // Both arrays are shifted or neither, since en drives the pitch source and asr the decoder,
    // and they must stay on the same frames. Tokens a, b, c over 2, 1 and 4 frames turn from a a b
    // c c c c into a a a b c c c.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        en = StyleTTS2GlueOps::hifiganShift(en, dChannels, frames);
        asr = StyleTTS2GlueOps::hifiganShift(asr, tEnChannels, frames);
    }

    const F0nHar source = runFusedF0nHarSource(en, dChannels, frames, style.s128);
    const std::vector<float> xPre =
        runDecoderPre(asr, tEnChannels, frames, source.f0, source.n, style.ref128);
    // This shape is fixed rather than derived: decoder_pre must return 512 channels at two steps
    // per alignment frame. For 7 frames that is 512 × 14 = 7168 values.
    std::vector<float> audio = runDecoderUpsample(xPre, 512, 2 * frames, style.ref128, source.har);

    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    // The comparison guards an unsigned subtraction, which would wrap to a huge size for short
    // output. With a trim of 50, 51 samples leave 1, and 50 or fewer leave an empty result.
    audio.resize(audio.size() > trim ? audio.size() - trim : 0);
    return audio;
}

}  // namespace aurelon
