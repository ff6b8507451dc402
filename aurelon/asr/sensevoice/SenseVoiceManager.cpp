/*
 * Turns 16 kHz audio into text with language, emotion and event information by running a
 * preprocessor model and then an encoder model. Every transcribe overload ends in
 * transcribeDetailed, which computes features, fits them to a frame count the encoder accepts,
 * takes the best token per frame, collapses those CTC-style and separates the tags from the text.
 * The first encoder rows are also scored against tag candidates. One mutex covers the whole run
 * and the prediction counters, so calls on the same manager take turns.
 */
#include "aurelon/asr/sensevoice/SenseVoiceManager.h"

#include <algorithm>
#include <array>
#include <limits>

#include "aurelon/asr/parakeet/ctc/CtcDecoder.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/FeatureFrames.h"
#include "aurelon/shared/LogitsArgmax.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Regex.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLMultiArrayShapeConstraintType;

namespace {

using ArrayPtr = std::shared_ptr<MLMultiArray>;

ArrayPtr requiredOutput(const platform::coreml::MLFeatureProvider& outputs, const std::string& model,
                        const std::string& name) {
    return ModelOutputs::required(outputs, "SenseVoice " + model, name);
}

// Strips both ends only; line breaks count as text and stay. Text made up of blanks ends with
// first equal to last and gives an empty string.
std::string trimSpacesAndTabs(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

std::vector<int> defaultBuckets() {
    return {SenseVoiceConfig::buckets.begin(), SenseVoiceConfig::buckets.end()};
}

}  // namespace

std::optional<SenseVoiceTagScore> SenseVoiceTranscription::emotion() const {
    // The list is empty when no scoring took place, as for empty audio or an encoder output with
    // fewer than three rows.
    if (scores.emotion.empty()) return std::nullopt;
    return scores.emotion.front();
}

std::optional<SenseVoiceTagScore> SenseVoiceTranscription::event() const {
    if (scores.event.empty()) return std::nullopt;
    return scores.event.front();
}

// The last two initialisers read models_, not the parameter, which has been moved from by then.
// Members initialise in declaration order, so models_ must stay declared ahead of both. The
// encoder is dereferenced here and must not be null.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : logger_("SenseVoiceManager"),
      models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(models_.vocabulary),
      encoderFrameCounts_(acceptedFrameCounts(*models_.encoder)) {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler,
                                                           const DownloadConfig& config,
                                                           std::stop_token stop) {
    return std::make_unique<SenseVoiceManager>(
        SenseVoiceModels::downloadAndLoad(precision, progressHandler, config, stop),
        SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

SenseVoiceManager::PredictionCounts SenseVoiceManager::predictionCounts() const {
    // Waits for a running transcription to finish, since that holds the mutex from start to end.
    std::lock_guard lock(mutex_);
    return counts_;
}

// Reads the padding sizes from the encoder's own "speech" input, where the second of three
// dimensions is the frame count. Falls back to the configured buckets when the input is absent, is
// not an array, or states no usable size.
std::vector<int> SenseVoiceManager::acceptedFrameCounts(const platform::coreml::MLModel& model) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto speech = inputs.find("speech");
    if (speech == inputs.end() || !speech->second.multiArrayConstraint) return defaultBuckets();
    const auto& constraint = *speech->second.multiArrayConstraint;
    std::vector<std::vector<std::int64_t>> shapes;
    switch (constraint.shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            shapes.push_back(constraint.shape);
            break;
        case MLMultiArrayShapeConstraintType::enumerated:
            shapes = constraint.shapeConstraint.enumeratedShapes;
            break;
        case MLMultiArrayShapeConstraintType::range:
            // A range lists no separate sizes to choose from, so the configured ones are used.
            return defaultBuckets();
    }
    std::vector<int> counts;
    for (const auto& shape : shapes) {
        // A frame count no input could have is no size to pad to.
        if (shape.size() == 3 && shape[1] > 0 && shape[1] <= std::numeric_limits<int>::max())
            counts.push_back(static_cast<int>(shape[1]));
    }
    // transcribeDetailed takes the last entry as the maximum and the first sufficient one as the
    // best fit, so the list has to ascend.
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    // The result is never empty, whatever the model declares.
    return counts.empty() ? defaultBuckets() : counts;
}

// Collapses per-frame ids by the CTC rule: drop blanks and merge direct repeats. With blank 0, the
// frames 5 5 0 5 7 give 5 5 7.
std::vector<int> SenseVoiceManager::keptCtcIds(std::span<const int> frameIds) {
    std::vector<int> kept;
    int previous = -1;
    for (const int id : frameIds) {
        if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
        // Updated for blanks as well; that is what lets a token repeated after a blank count as a
        // second one.
        previous = id;
    }
    return kept;
}

// Pulls every <|...|> marker out of the raw text. "<|en|><|HAPPY|> hello" yields the tags en and
// HAPPY, the text "hello" and the language en.
SenseVoiceTranscription SenseVoiceManager::readRawText(std::string_view raw) {
    static const platform::foundation::Regex tag("<\\|([^|]*)\\|>");
    static const std::array<std::string_view, 6> languages{"zh", "en", "yue", "ja", "ko", "nospeech"};
    SenseVoiceTranscription result;
    for (const auto& match : tag.matches(raw)) result.tags.push_back(match.str(1));
    result.text = trimSpacesAndTabs(tag.replaceAll(raw, ""));
    // Searches by value, not by position, so a language tag is found even behind other tags.
    // Without one the first tag stands in, and with no tags at all the language keeps its default.
    const auto language = std::find_if(result.tags.begin(), result.tags.end(), [](const std::string& t) {
        return std::find(languages.begin(), languages.end(), t) != languages.end();
    });
    if (language != result.tags.end())
        result.language = *language;
    else if (!result.tags.empty())
        result.language = result.tags.front();
    return result;
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
    return transcribeDetailed(audio).text;
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    std::vector<float> samples;
    {
        // The inner block destroys the converter, and whatever it holds, before the models run.
        AudioConverter converter(static_cast<double>(SenseVoiceConfig::sampleRate),
                                 AudioConverter::ResamplerQuality::balanced, false);
        samples = converter.resampleAudioFile(audioURL);
    }
    return transcribe(std::span<const float>(samples));
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // Taken here and not in the transcribe overloads, which all pass through this method; locking
    // there too would take the same mutex twice on one thread.
    std::lock_guard lock(mutex_);
    // A model cannot take an empty waveform, and there is nothing to recognise in it.
    if (audio.empty()) return {};

    auto waveform =
        MLMultiArray::create({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    // Scales samples from the -1 to 1 range up to that of 16-bit integers: 0.5 becomes 16384.
    std::transform(audio.begin(), audio.end(), waveform->data<float>(),
                   [](float sample) { return sample * SenseVoiceConfig::waveformScale; });
    // Counted before the call, so a prediction that throws is included. The encoder counter works
    // the same way.
    ++counts_.preprocessor;
    const auto preprocessed = models_.preprocessor->prediction(
        MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    const auto features = requiredOutput(*preprocessed, "preprocessor", "features");
    std::int64_t frames =
        FeatureFrames::count(*features, SenseVoiceConfig::featureDim, "SenseVoice preprocessor");

    const int maxLength =
        encoderFrameCounts_.empty() ? SenseVoiceConfig::maxFrames : encoderFrameCounts_.back();
    if (frames > maxLength) {
        logger_.warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \xE2\x86\x92 " +
                        std::to_string(maxLength) + " frames");
        // Once capped, the count fits some entry of the list below and also fits the 32-bit length
        // sent to the encoder.
        frames = maxLength;
    }
    // Picks the smallest accepted size that holds all frames: with sizes 128, 256 and 512, 300
    // frames go into 512.
    const auto fits = std::find_if(encoderFrameCounts_.begin(), encoderFrameCounts_.end(),
                                   [&](int count) { return count >= frames; });
    const int bucket = fits != encoderFrameCounts_.end() ? *fits : maxLength;

    ++counts_.encoder;
    // The array is padded to the bucket, but speech_lengths carries the real frame count, 300 in
    // that example, so the two differ whenever padding was added.
    const auto encoded = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", MLFeatureValue(FeatureFrames::padded(*features, frames, bucket))},
         {"speech_lengths", MLFeatureValue(ModelOutputs::scalarInt32(static_cast<std::int32_t>(frames)))},
         {"language", MLFeatureValue(ModelOutputs::scalarInt32(language_))},
         {"textnorm", MLFeatureValue(ModelOutputs::scalarInt32(textNorm_))}}));
    const auto logits = requiredOutput(*encoded, "encoder", "ctc_logits");
    const auto& shape = logits->shape();
    // Must precede the reads of shape[1] and the logits below, which rely on three dimensions and
    // at least one vocabulary entry to choose from.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1)
        throw ASRError::processingFailed("SenseVoice encoder output `ctc_logits` has shape " +
                                         ModelOutputs::shapeText(shape) +
                                         "; [1, frames, vocabulary] is needed");

    // The query frames come first and are decoded like the others: the raw text opens with the tags.
    const std::int64_t validFrames =
        std::min<std::int64_t>(shape[1], frames + SenseVoiceConfig::numQueryTokens);
    // Stops at the real frames plus the four query frames, so 300 frames decode at most 304 rows
    // and padding adds no tokens. The minimum above covers an encoder that returns fewer rows.
    const auto frameIds = LogitsArgmax::argmaxPerFrame(*logits, static_cast<int>(validFrames));
    SenseVoiceTranscription result = readRawText(decodeCtcTokenIds(keptCtcIds(frameIds), models_.vocabulary));

    // Scored from the logits themselves, separately from the decoded tags. Rows 0, 1 and 2 answer
    // the language, emotion and event queries; the fourth, for text normalisation, is not scored.
    // With fewer than three rows the scores keep their defaults and the text is still returned.
    const auto rows = LogitsArgmax::leadingRows(*logits, SenseVoiceConfig::numQueryTokens);
    if (rows.size() >= 3) {
        result.scores = SenseVoiceTagScores(SenseVoiceTagScoring::score(rows[0], tagCandidates_.language),
                                            SenseVoiceTagScoring::score(rows[1], tagCandidates_.emotion),
                                            SenseVoiceTagScoring::score(rows[2], tagCandidates_.event));
    }
    return result;
}

}  // namespace aurelon
