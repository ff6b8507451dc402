#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/asr/sensevoice/SenseVoiceModels.h"
#include "aurelon/asr/sensevoice/SenseVoiceTagScores.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"

namespace aurelon {

// What a detailed SenseVoice transcription found.
struct SenseVoiceTranscription {
    // The recognised text without tags.
    std::string text;
    // The first language tag among the tags ("zh", "en", "yue", "ja", "ko", "nospeech"), else the first
    // tag of all, else nothing.
    std::optional<std::string> language;
    // Every tag of the model's output, in order, without "<|" and "|>".
    std::vector<std::string> tags;
    SenseVoiceTagScores scores;

    // The most probable emotion and audio event, when there are scores.
    std::optional<SenseVoiceTagScore> emotion() const;
    std::optional<SenseVoiceTagScore> event() const;
    bool operator==(const SenseVoiceTranscription&) const = default;
};

// The SenseVoice recogniser: turns one stretch of 16 kHz mono audio into text with greedy CTC
// decoding, and reports in the same pass the tags the model writes ahead of the text (language,
// emotion, audio event, text normalisation) with probabilities for language, emotion and event. The
// encoder gets two query ids with every call, a language and a text normalisation; to use others,
// make another manager over the same model set.
//
//   SenseVoiceManager manager(SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp16),
//                             SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
//   auto detailed = manager.transcribeDetailed(samples);   // text, language, tags, scores
//
// Transcriptions of one manager run one at a time; nothing is kept between them.
class SenseVoiceManager {
public:
    // How many predictions of each model this manager has started, failed ones included.
    struct PredictionCounts {
        std::uint64_t preprocessor = 0;
        std::uint64_t encoder = 0;
        bool operator==(const PredictionCounts&) const = default;
    };

    // Reads the tag candidates of the set's vocabulary and the frame counts its encoder accepts.
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // Downloads what is missing and loads the precision's models as SenseVoiceModels::downloadAndLoad
    // does, for the default query ids (language 0, text normalisation 15).
    static std::unique_ptr<SenseVoiceManager> load(
        SenseVoiceEncoderPrecision precision, const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& config = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    SenseVoiceManager(const SenseVoiceManager&) = delete;
    SenseVoiceManager& operator=(const SenseVoiceManager&) = delete;

    const SenseVoiceModels& models() const { return models_; }
    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }
    const SenseVoiceTagScoring::Candidates& tagCandidates() const { return tagCandidates_; }
    // The frame counts the encoder accepts, ascending.
    const std::vector<int>& encoderFrameCounts() const { return encoderFrameCounts_; }

    // Mono 16 kHz samples (range -1 ... 1). Empty audio runs no model and finds nothing.
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);
    // The text of transcribeDetailed.
    std::string transcribe(std::span<const float> audio);
    // An audio file of any rate and channel count, converted to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL);

    PredictionCounts predictionCounts() const;

    // The frame counts of the encoder's "speech" input: every three-dimensional shape it enumerates
    // (or its one fixed shape), dimension 1, without repeats, ascending; SenseVoiceConfig::buckets
    // when there is no "speech" multi-array input, when it takes a range, or when no shape has three
    // dimensions.
    static std::vector<int> acceptedFrameCounts(const platform::coreml::MLModel& model);
    // The ids greedy CTC keeps of per-frame best ids: not blank, and not the id of the frame before.
    static std::vector<int> keptCtcIds(std::span<const int> frameIds);
    // The text, language and tags of the model's raw output text (the scores stay empty).
    static SenseVoiceTranscription readRawText(std::string_view raw);

private:
    mutable std::mutex mutex_;
    AppLogger logger_;
    const SenseVoiceModels models_;
    const std::int32_t language_;
    const std::int32_t textNorm_;
    const SenseVoiceTagScoring::Candidates tagCandidates_;
    const std::vector<int> encoderFrameCounts_;
    PredictionCounts counts_;
};

}  // namespace aurelon
