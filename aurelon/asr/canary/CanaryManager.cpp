/*
 * Turns audio into text with four models run in sequence: preprocessor, encoder, decoder and
 * projection. Audio that fits one window is encoded and decoded greedily, one token per step.
 * Longer audio is either cut into overlapping windows whose token streams are merged at the seams,
 * or split at pauses given by speech segments and joined as text. The public calls that run the
 * models hold the mutex from the first window to the last, and the private steps below them expect
 * it to be held already.
 */
#include "aurelon/asr/canary/CanaryManager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aurelon/asr/canary/CanaryDecoding.h"
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/vad/VadManager.h"
#include "aurelon/vad/VadTypes.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Treats a missing output, one that is not an array and one without elements alike, as null. A
// non-null result therefore has an element 0 to read.
ArrayPtr outputArray(const platform::coreml::MLFeatureProvider& outputs, const std::string& name) {
    auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue() || value->multiArrayValue()->count() == 0) return nullptr;
    return value->multiArrayValue();
}

// For outputs the pipeline cannot go on without; the message names both the model and the output.
ArrayPtr requiredOutput(const platform::coreml::MLFeatureProvider& outputs, const std::string& model,
                        const std::string& name) {
    auto array = outputArray(outputs, name);
    if (!array) throw ASRError::processingFailed("Canary " + model + " produced no `" + name + "`");
    return array;
}

// Element 0 of a length output as a whole number; values a 32-bit integer cannot hold saturate.
std::int32_t leadingInteger(const MLMultiArray& array) {
    const double value = array.value(0);
    if (std::isnan(value)) return 0;
    // Truncates toward zero, so 187.9 becomes 187. The clamp has to come before the cast, because
    // converting a double outside the integer's range is undefined.
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

ArrayPtr scalarInt(std::int32_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Line breaks are kept, unlike with a general whitespace trim. Text of blanks only gives an empty
// string.
std::string trimSpacesAndTabs(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

}  // namespace

// The encoder's frames in the decoder's layout, with their mask.
struct CanaryManager::Encoded {
    CanaryDecoding::DecoderContext context;
};

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : logger_("CanaryManager"), models_(std::move(models)), prompt_(std::move(prompt)) {
    // The first decoder step reads the state of the last prompt position, so there must be one.
    if (prompt_.empty()) throw ASRError::processingFailed("Canary prompt is empty");
}

CanaryManager::CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc)
    : CanaryManager(std::move(models), CanaryConfig::makePrompt(source, target, pnc)) {}

// Uses the stock prompt for English transcription with punctuation, so there is no language pair
// to check beforehand.
std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const DownloadConfig& config, std::stop_token stop) {
    auto models = CanaryModels::downloadAndLoad(precision, progressHandler, config, stop);
    return std::make_unique<CanaryManager>(
        std::move(models), std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                                     CanaryConfig::promptEnTranscribePnc.end()));
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, CanaryLanguage source,
                                                   CanaryLanguage target, bool pnc,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const DownloadConfig& config, std::stop_token stop) {
    // An untrained pair is refused before gigabytes are fetched for nothing.
    auto prompt = CanaryConfig::makePrompt(source, target, pnc);
    auto models = CanaryModels::downloadAndLoad(precision, progressHandler, config, stop);
    return std::make_unique<CanaryManager>(std::move(models), std::move(prompt));
}

// The lock covers decoding the tokens to text as well as the model runs, so two calls on one
// manager run one after the other.
std::string CanaryManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return detokenize(*models_.tokenizer, tokensLocked(audio));
}

// The ids as decoded, without the end token but with any special tokens the model produced, which
// only the text form strips.
std::vector<std::int64_t> CanaryManager::tokenIds(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return tokensLocked(audio);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    // The inner block ends the converter's life before the models run. No lock is taken here,
    // since the overload for samples takes it.
    std::vector<float> samples;
    {
        AudioConverter converter(static_cast<double>(CanaryConfig::sampleRate),
                                 AudioConverter::ResamplerQuality::balanced, false);
        samples = converter.resampleAudioFile(audioURL);
    }
    return transcribe(std::span<const float>(samples));
}

// Splits at pauses instead of at fixed steps, so no words have to be matched across a seam. Each
// group is decoded on its own, and the texts are joined with one space; groups that yield only
// whitespace add nothing. Without any speech the result is empty and no model runs.
std::string CanaryManager::transcribe(std::span<const float> audio,
                                      const std::vector<VadSegment>& speechSegments) {
    std::lock_guard lock(mutex_);
    const auto groups = packSegments(speechRanges(speechSegments, static_cast<std::int64_t>(audio.size())),
                                     CanaryConfig::maxSamples);
    std::string text;
    for (const auto& group : groups) {
        const auto span =
            audio.subspan(static_cast<std::size_t>(group.start), static_cast<std::size_t>(group.count()));
        // Packing never lets a group grow past the limit, so only a single stretch of speech that
        // is longer by itself takes the overlapping route.
        const auto tokens =
            group.count() > CanaryConfig::maxSamples ? transcribeOverlapping(span) : transcribeWindow(span);
        const std::string part =
            platform::foundation::unicode::trimmed(detokenize(*models_.tokenizer, tokens));
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

std::string CanaryManager::transcribe(std::span<const float> audio, VadManager& vad,
                                      const VadSegmentationConfig& segmentation, std::stop_token stop) {
    // Settings the segmentation would refuse are refused before the detector runs over the audio.
    segmentation.validate();
    // Detection runs before this manager's lock is taken. The stop token reaches the detector
    // only; once transcription has begun it is no longer consulted.
    const auto results = vad.processAudioSamples(audio, stop);
    const auto segments = vad.segmentSpeech(results, static_cast<std::int64_t>(audio.size()), segmentation);
    return transcribe(audio, segments);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                                      const VadSegmentationConfig& segmentation, std::stop_token stop) {
    std::vector<float> samples;
    {
        AudioConverter converter(static_cast<double>(CanaryConfig::sampleRate),
                                 AudioConverter::ResamplerQuality::balanced, false);
        samples = converter.resampleAudioFile(audioURL);
    }
    return transcribe(std::span<const float>(samples), vad, segmentation, stop);
}

// Expects the caller to hold the mutex. Audio of exactly maxSamples still counts as one window.
// For longer audio in translation the call only warns and goes on, because two windows may word
// the shared stretch differently and leave no common tokens to join on.
std::vector<std::int64_t> CanaryManager::tokensLocked(std::span<const float> audio) {
    if (audio.size() <= static_cast<std::size_t>(CanaryConfig::maxSamples)) return transcribeWindow(audio);
    if (CanaryConfig::isTranslation(prompt_))
        logger_.warning("Translating " + std::to_string(audio.size()) +
                        " samples (> 15 s) via overlap chunking; seam merges are "
                        "unreliable for translation output. Use transcribe(audio:vad:) to split at pauses.");
    return transcribeOverlapping(audio);
}

// Consecutive windows share maxSamples - windowStep samples. The step must be positive for the
// loop to end and no larger than maxSamples, or samples between windows would be lost. Audio one
// sample over the limit gives two windows, and the second ends at the last sample. No samples give
// one empty window, so there is always something to transcribe.
std::vector<CanaryManager::SampleRange> CanaryManager::windowRanges(std::int64_t sampleCount) {
    const std::int64_t n = std::max<std::int64_t>(sampleCount, 0);
    if (n <= CanaryConfig::maxSamples) return {{0, n}};
    std::vector<SampleRange> windows;
    for (std::int64_t start = 0;; start += CanaryConfig::windowStep) {
        const std::int64_t end = std::min<std::int64_t>(start + CanaryConfig::maxSamples, n);
        windows.push_back({start, end});
        // Stops at the first window that reaches the end, so no further window lies wholly inside
        // the one before it.
        if (end >= n) break;
    }
    return windows;
}

// Folds the windows from left to right. The first merge meets an empty prefix and returns the
// window's tokens as they are, and a silent window leaves the result so far unchanged.
std::vector<std::int64_t> CanaryManager::transcribeOverlapping(std::span<const float> audio) {
    std::vector<std::int64_t> tokens;
    for (const auto& window : windowRanges(static_cast<std::int64_t>(audio.size()))) {
        const auto windowTokens = transcribeWindow(
            audio.subspan(static_cast<std::size_t>(window.start), static_cast<std::size_t>(window.count())));
        tokens = mergeTokenStreams(tokens, windowTokens, seamWindowTokens, seamMinMatch);
    }
    return tokens;
}

std::vector<std::int64_t> CanaryManager::transcribeWindow(std::span<const float> audio) {
    return greedyDecode(encode(audio));
}

CanaryManager::Encoded CanaryManager::encode(std::span<const float> audio) {
    // Every window is padded with silence to exactly 15 s; the length tells the model how much is real.
    const std::size_t n = std::min<std::size_t>(audio.size(), CanaryConfig::maxSamples);
    auto signal = MLMultiArray::create({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
    std::copy_n(audio.data(), n, signal->data<float>());
    const MLDictionaryFeatureProvider preprocessorInputs(
        {{"audio_signal", MLFeatureValue(signal)},
         {"audio_length", MLFeatureValue(scalarInt(static_cast<std::int32_t>(n)))}});
    const auto mel = models_.preprocessor->prediction(preprocessorInputs);
    const auto processed = requiredOutput(*mel, "preprocessor", "processed");
    // Features without their length are as unusable as none, and are reported the same way.
    const auto processedLength = outputArray(*mel, "processed_length");
    if (!processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");

    const MLDictionaryFeatureProvider encoderInputs(
        {{"features", MLFeatureValue(processed)},
         {"features_length", MLFeatureValue(scalarInt(leadingInteger(*processedLength)))}});
    const auto encoded = models_.encoder->prediction(encoderInputs);
    const auto frames = requiredOutput(*encoded, "encoder", "encoder");
    const auto length = outputArray(*encoded, "encoder_length");
    // Unlike the preprocessor's length, this one may be missing; the full frame count of a window
    // then stands in for it.
    const std::int64_t validFrames = length ? leadingInteger(*length) : CanaryConfig::encoderFrames;
    // The check has to come before the frames are rearranged into the decoder's layout.
    CanaryDecoding::checkEncoderOutput(*frames);
    return {CanaryDecoding::makeDecoderContext(*frames, validFrames)};
}

// Picks the highest-scoring token at each step and feeds it back until the end token or a full
// sequence. With a prompt of 10 tokens and a sequence length of 256, at most 246 tokens can come
// out. A prompt that already fills the sequence gives an empty result, not an error.
std::vector<std::int64_t> CanaryManager::greedyDecode(const Encoded& encoded) {
    const std::int64_t length = CanaryDecoding::sequenceLength(*models_.decoder);
    const auto promptLength = static_cast<std::int64_t>(prompt_.size());
    // No position is left to generate into.
    if (promptLength >= length) return {};

    // Made once per window and updated in place: every step presents the whole sequence so far.
    auto inputIds = MLMultiArray::create({1, length}, MLMultiArrayDataType::int32);
    auto decoderMask = MLMultiArray::create({1, length}, MLMultiArrayDataType::float32);
    auto hidden = MLMultiArray::create({1, CanaryConfig::encoderHidden}, MLMultiArrayDataType::float32);
    std::int32_t* ids = inputIds->data<std::int32_t>();
    float* mask = decoderMask->data<float>();
    std::copy(prompt_.begin(), prompt_.end(), ids);
    std::fill_n(mask, promptLength, 1.0f);
    // Built once and reused for every prediction, so it must keep referring to the same arrays:
    // the writes to ids and mask in the loop are how the next step sees the new token.
    const MLDictionaryFeatureProvider decoderInputs(
        {{"input_ids", MLFeatureValue(inputIds)},
         {"decoder_mask", MLFeatureValue(decoderMask)},
         {"encoder_embeddings", MLFeatureValue(encoded.context.embeddings)},
         {"encoder_mask", MLFeatureValue(encoded.context.mask)}});
    // Likewise tied to one array, which copyHiddenRow overwrites before each projection.
    const MLDictionaryFeatureProvider projectionInputs({{"hidden", MLFeatureValue(hidden)}});

    std::vector<std::int64_t> tokens;
    // i is the position being filled. The state that predicts it sits in row i - 1, which for the
    // first step is the last prompt token.
    for (std::int64_t i = promptLength; i < length;) {
        std::int64_t next = 0;
        {
            // The block releases the decoder's output before the projection runs; only the one row
            // copied into hidden is still needed.
            const auto decoded = models_.decoder->prediction(decoderInputs);
            const auto states = requiredOutput(*decoded, "decoder", "decoder");
            CanaryDecoding::checkDecoderOutput(*states, length);
            CanaryDecoding::copyHiddenRow(*states, i - 1, *hidden);
        }
        {
            const auto projected = models_.projection->prediction(projectionInputs);
            next = CanaryDecoding::argmax(*requiredOutput(*projected, "projection", "logits"));
        }
        // The end token is neither returned nor written to the input.
        if (next == CanaryConfig::eosId) break;
        tokens.push_back(next);
        // The returned list keeps the full id, while the model input is 32-bit, so larger ids are
        // capped there.
        ids[i] =
            static_cast<std::int32_t>(std::min<std::int64_t>(next, std::numeric_limits<std::int32_t>::max()));
        // Id and mask must be set together, or the next step would ignore the token just added.
        mask[i] = 1.0f;
        ++i;
    }
    return tokens;
}

// Finds the longest run of tokens shared by the end of prefix and the start of suffix, and appends
// what follows that run in suffix. With prefix 1 2 3 4 5, suffix 9 4 5 6 and a minimum of 2, the
// run 4 5 ends at head position 3, so only 6 is added and the result is 1 2 3 4 5 6. The 9 before
// the run is dropped; prefix is never shortened. A run that is too short means the whole suffix is
// appended.
std::vector<std::int64_t> CanaryManager::mergeTokenStreams(const std::vector<std::int64_t>& prefix,
                                                           const std::vector<std::int64_t>& suffix,
                                                           int windowTokens, int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    // A negative window counts as 0, which leaves nothing to compare and simply appends.
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::size_t tailLength = std::min(window, prefix.size());
    const std::size_t headLength = std::min(window, suffix.size());
    const std::int64_t* tail = prefix.data() + (prefix.size() - tailLength);
    const std::int64_t* head = suffix.data();

    // run[j] is the length of the shared run ending at the current tail position and head position j-1.
    std::vector<std::size_t> run(headLength + 1, 0), previous(headLength + 1, 0);
    std::size_t bestLength = 0, bestHeadEnd = 0;
    for (std::size_t i = 0; i < tailLength; ++i) {
        for (std::size_t j = 1; j <= headLength; ++j) {
            run[j] = tail[i] == head[j - 1] ? previous[j - 1] + 1 : 0;
            // Strictly longer only: among equal runs the one found first (earliest in the tail, then
            // in the head) stays.
            if (run[j] > bestLength) {
                bestLength = run[j];
                bestHeadEnd = j;
            }
        }
        std::swap(run, previous);
    }

    std::vector<std::int64_t> merged(prefix);
    // The first test also keeps a negative minimum from turning into a huge unsigned number. If
    // nothing matched, bestHeadEnd is 0 and the whole suffix is added anyway.
    const bool joined = minMatch <= 0 || bestLength >= static_cast<std::size_t>(minMatch);
    const std::size_t from = joined ? bestHeadEnd : 0;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(from), suffix.end());
    return merged;
}

// Joins neighbouring speech ranges, pauses included, as long as the group fits in maxSamples. With
// a limit of 10, the ranges 0-4, 5-9 and 11-14 become 0-9 and 11-14, because 14 - 0 is over the
// limit. A range that is too long by itself forms its own group and is left whole.
std::vector<CanaryManager::SampleRange> CanaryManager::packSegments(std::vector<SampleRange> ranges,
                                                                    std::int64_t maxSamples) {
    std::erase_if(ranges, [](const SampleRange& r) { return r.end <= r.start; });
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const SampleRange& a, const SampleRange& b) { return a.start < b.start; });
    // Overlapping ranges become one, so every group's end follows its start and nothing is lost.
    std::vector<SampleRange> merged;
    // Without this pass, 2-5 following 0-9 would pull the group's end back from 9 to 5. Ranges
    // that merely touch stay apart here and may still be grouped below.
    for (const auto& range : ranges) {
        if (!merged.empty() && range.start < merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }

    std::vector<SampleRange> groups;
    for (const auto& range : merged) {
        if (!groups.empty() && range.end - groups.back().start <= maxSamples)
            groups.back().end = range.end;
        else
            groups.push_back(range);
    }
    return groups;
}

// Converts seconds to sample ranges inside the audio. At 16 kHz with 160000 samples, a segment
// from 9.5 s to 10.4 s becomes 152000 to 160000. Segments with times that are not finite, that lie
// wholly outside the audio or that shrink to nothing are left out, so each returned range is
// non-empty and can be cut from the audio directly.
std::vector<CanaryManager::SampleRange> CanaryManager::speechRanges(const std::vector<VadSegment>& segments,
                                                                    std::int64_t sampleCount) {
    const std::int64_t n = std::max<std::int64_t>(sampleCount, 0);
    const auto limit = static_cast<double>(n);
    std::vector<SampleRange> ranges;
    for (const auto& segment : segments) {
        if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime)) continue;
        const double startPosition = segment.startTime * CanaryConfig::sampleRate;
        const double endPosition = segment.endTime * CanaryConfig::sampleRate;
        // Compared as doubles first, so that positions beyond any integer never get converted.
        const std::int64_t start = startPosition >= limit ? n
                                   : startPosition <= 0   ? 0
                                                          : static_cast<std::int64_t>(startPosition);
        // Since start is never negative, this also rejects ends before the audio, including ones
        // too far below zero to convert.
        if (!(endPosition > static_cast<double>(start))) continue;
        const std::int64_t end = endPosition >= limit ? n : static_cast<std::int64_t>(endPosition);
        // Needed after truncation: both ends may fall on the same sample, and a segment beyond the
        // audio has both set to n.
        if (end > start) ranges.push_back({start, end});
    }
    return ranges;
}

// Removes markers of the form <|...|> and then trims, in that order, because a removed marker can
// leave a blank at the edge: "<|en|> hello" becomes "hello". Spaces inside the text stay as they
// are.
std::string CanaryManager::detokenize(const Tokenizer& tokenizer, std::span<const std::int64_t> ids) {
    // Compiled on the first call and shared by the later ones.
    static const platform::foundation::Regex special("<\\|[^|]*\\|>");
    return trimSpacesAndTabs(special.replaceAll(tokenizer.decode(ids), ""));
}

}  // namespace aurelon
