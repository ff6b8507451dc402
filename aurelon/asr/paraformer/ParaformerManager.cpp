/*
 * Turns samples into text or timed segments through one shared path. Both span overloads take the
 * mutex and call decode, which chains the four models and hands back logits, a token count and the
 * alphas. The text form reduces the logits to ids and joins their pieces; the timed form passes
 * everything on with the audio. The file overloads read samples first and then go through the span
 * overloads. The real frame count, at most 512 after the cut, accompanies the data through every
 * stage, because the model arrays are padded to fixed lengths.
 */
#include "aurelon/asr/paraformer/ParaformerManager.h"

#include <algorithm>

#include "aurelon/asr/paraformer/ParaformerCif.h"
#include "aurelon/asr/paraformer/ParaformerConfig.h"
#include "aurelon/asr/paraformer/ParaformerTensors.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/FeatureFrames.h"
#include "aurelon/shared/LogitsArgmax.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

using ArrayPtr = std::shared_ptr<MLMultiArray>;

// The model's name goes into the error text, so a missing output reads like "Paraformer encoder
// produced no `enc_out`".
ArrayPtr requiredOutput(const platform::coreml::MLFeatureProvider& outputs, const std::string& model,
                        const std::string& name) {
    return ModelOutputs::required(outputs, "Paraformer " + model, name);
}

// The narrowing loses nothing here: the values passed are frame counts up to 512 and token counts
// up to 128.
ArrayPtr scalarInt(std::int64_t value) {
    return ModelOutputs::scalarInt32(static_cast<std::int32_t>(value));
}

// The pieces joined as they are, every word mark (U+2581) as a space, spaces and tabs trimmed.
std::string joinPieces(const std::vector<int>& ids, const PieceVocabulary& vocabulary) {
    static const std::string wordMark = "\xE2\x96\x81";
    std::string text;
    for (const int id : ids) {
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end()) continue;
        const std::string& piece = found->second;
        for (std::size_t k = 0; k < piece.size();) {
            // Near the end of a piece compare looks at the shorter remainder, which is then simply
            // unequal. In UTF-8 the mark's first byte cannot occur inside another character, so
            // copying byte by byte keeps multi-byte characters whole.
            if (piece.compare(k, wordMark.size(), wordMark) == 0) {
                text += ' ';
                k += wordMark.size();
            } else {
                text += piece[k++];
            }
        }
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The kept text is the half-open range from first to last. Text of nothing but blanks ends
    // with both equal and gives an empty string; blanks between words stay, so " B  D" becomes "B
    // D".
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::vector<float> readAudioFile(const std::filesystem::path& path) {
    AudioConverter converter(static_cast<double>(ParaformerConfig::sampleRate),
                             AudioConverter::ResamplerQuality::balanced, false);
    return converter.resampleAudioFile(path);
}

}  // namespace

// What the decoder made of one stretch of audio.
struct ParaformerManager::Decoded {
    // Set once the decoder has run, so a returned Decoded has logits and a tokenCount from 1 to
    // 128.
    ArrayPtr logits;
    int tokenCount = 0;
    // The weights of the frames that remain after the cut, kept for the timed form; the text form
    // does not read them.
    std::vector<float> alphas;
};

ParaformerManager::ParaformerManager(ParaformerModels models)
    : logger_("ParaformerManager"), models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler,
                                                           const DownloadConfig& config,
                                                           std::stop_token stop) {
    // A manager holds a mutex and cannot be moved or copied, so it is handed out through a
    // pointer.
    return std::make_unique<ParaformerManager>(
        ParaformerModels::downloadAndLoad(precision, progressHandler, config, stop));
}

ParaformerManager::PredictionCounts ParaformerManager::predictionCounts() const {
    // The same mutex is held for a whole transcription, so this waits for a running one to end and
    // does not show counts from the middle of it.
    std::lock_guard lock(mutex_);
    return counts_;
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto decoded = decode(audio);
    if (!decoded) return {};
    std::vector<int> ids;
    // The decoder's shape is fixed, so positions from tokenCount on belong to no embedding and are
    // left out. Ids 1, 5, 0, 6 leave 5 and 6.
    for (const int id : LogitsArgmax::argmaxPerFrame(*decoded->logits, decoded->tokenCount))
        if (id > ParaformerConfig::eosId) ids.push_back(id);
    // Pieces are joined as they are ("@@" stays); ids the vocabulary lacks add nothing.
    return joinPieces(ids, models_.vocabulary);
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    // Reading and converting happen before the lock, so a long file does not hold up other calls.
    // The span overload locks; doing it here too would lock a non-recursive mutex twice.
    const auto samples = readAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto decoded = decode(audio);
    if (!decoded) return {};
    // The audio goes in as the caller gave it: unscaled, and not shortened when decode cut the
    // frames.
    return ParaformerTimestamps::decodeWithTimestamps(*decoded->logits, decoded->tokenCount, decoded->alphas,
                                                      audio, models_.vocabulary);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(
    const std::filesystem::path& audioURL) {
    const auto samples = readAudioFile(audioURL);
    return transcribeWithTimestamps(std::span<const float>(samples));
}

std::optional<ParaformerManager::Decoded> ParaformerManager::decode(std::span<const float> audio) {
    // A model cannot take an empty waveform, and there is nothing to recognise in it.
    if (audio.empty()) return std::nullopt;

    auto waveform =
        MLMultiArray::create({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    // The scaled values go into the model's array, so the caller's samples stay as they are: 0.5
    // becomes 16384.
    std::transform(audio.begin(), audio.end(), waveform->data<float>(),
                   [](float sample) { return sample * ParaformerConfig::waveformScale; });
    // Each counter is raised before its prediction, so one that throws is still counted.
    ++counts_.preprocessor;
    const auto preprocessed = models_.preprocessor->prediction(
        MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    const auto features = requiredOutput(*preprocessed, "preprocessor", "features");
    // The count is taken from the output's shape, which must be [1, frames, 560]; anything else is
    // an error.
    std::int64_t frames =
        FeatureFrames::count(*features, ParaformerConfig::featureDim, "Paraformer preprocessor");
    if (frames > ParaformerConfig::decoderEncFrames) {
        logger_.warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                        std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }

    // Comes after the cut, so the bucket here is 128, 256 or 512: 600 frames are cut to 512 and
    // take bucket 512.
    const int bucket = ParaformerConfig::pickEncoderBucket(frames);
    ++counts_.encoder;
    const auto encoded = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", MLFeatureValue(FeatureFrames::padded(*features, frames, bucket))},
         {"speech_lengths", MLFeatureValue(scalarInt(frames))}}));
    const auto encOut = requiredOutput(*encoded, "encoder", "enc_out");
    // Must come before the rows are read. The output may be longer than needed, as 128 padded rows
    // are for 100 frames, but not shorter.
    ParaformerTensors::checkEncoderOutput(*encOut, frames);

    ++counts_.cifAlphas;
    const auto weighted =
        models_.cifAlphas->prediction(MLDictionaryFeatureProvider({{"enc_out", MLFeatureValue(encOut)}}));
    Decoded decoded;
    // Limited to the real frames, so that weights of the padding cannot add to the sum and fire
    // extra tokens.
    decoded.alphas = ParaformerTensors::readAlphas(*requiredOutput(*weighted, "CifAlphas", "alphas"), frames);

    // The encoder rows go straight into the decoder's input, where the integration reads them too.
    constexpr std::int64_t width = ParaformerConfig::encoderDim;
    auto enc =
        MLMultiArray::create({1, ParaformerConfig::decoderEncFrames, width}, MLMultiArrayDataType::float32);
    // A view of enc's own memory, not a copy: what readEncoderRows writes here is what the decoder
    // receives.
    const std::span<float> rows(enc->data<float>(),
                                static_cast<std::size_t>(ParaformerConfig::decoderEncFrames * width));
    ParaformerTensors::readEncoderRows(*encOut, frames, rows);
    auto ac =
        MLMultiArray::create({1, ParaformerConfig::decoderMaxTokens, width}, MLMultiArrayDataType::float32);
    // A token fires each time the summed weights reach 1, so 100 frames at 0.25 give 25. The count
    // is capped below because 512 frames at 0.5 fire 256 times, twice what ac has room for.
    const std::size_t fired = ParaformerCif::integrateAndFire(
        rows, static_cast<std::size_t>(frames), static_cast<std::size_t>(width), decoded.alphas,
        std::span<float>(ac->data<float>(),
                         static_cast<std::size_t>(ParaformerConfig::decoderMaxTokens * width)));
    if (fired == 0) return std::nullopt;
    // Embeddings beyond what the decoder takes are dropped.
    decoded.tokenCount = static_cast<int>(std::min<std::size_t>(fired, ParaformerConfig::decoderMaxTokens));

    ++counts_.decoder;
    const auto decoderOutputs = models_.decoder->prediction(
        MLDictionaryFeatureProvider({{"enc", MLFeatureValue(enc)},
                                     {"elen", MLFeatureValue(scalarInt(frames))},
                                     {"ac", MLFeatureValue(ac)},
                                     {"tn", MLFeatureValue(scalarInt(decoded.tokenCount))}}));
    decoded.logits = requiredOutput(*decoderOutputs, "decoder", "logits");
    // Guards the callers, which go through tokenCount positions of the logits.
    ParaformerTensors::checkLogits(*decoded.logits, decoded.tokenCount);
    return decoded;
}

}  // namespace aurelon
