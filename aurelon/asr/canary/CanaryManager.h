#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/canary/CanaryConfig.h"
#include "aurelon/asr/canary/CanaryModels.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"

namespace aurelon {

class Tokenizer;
class VadManager;
struct VadSegment;
struct VadSegmentationConfig;

// The Canary recogniser: turns 16 kHz mono samples or an audio file into text in the spoken language,
// or translated to or from English, as its task prompt says. Audio of up to 15 s is one model window;
// longer audio is decoded in windows that overlap by 3 s, whose token streams are joined where they
// agree, or, given a voice activity detector, in spans cut at pauses.
//
//   CanaryManager manager(CanaryModels::downloadAndLoad(CanaryPrecision::int4), CanaryLanguage::german,
//                         CanaryLanguage::english, true);
//   std::string english = manager.transcribe(samples);
//
// Transcriptions of one manager run one at a time; nothing is kept between them. Several managers may
// share one model set.
class CanaryManager {
public:
    // A half-open range of samples.
    struct SampleRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::int64_t count() const { return end - start; }
        bool operator==(const SampleRange&) const = default;
    };

    // Seams of overlapping windows are searched in this many tokens on each side, and joined on a
    // shared run of at least this many.
    static constexpr int seamWindowTokens = 32;
    static constexpr int seamMinMatch = 4;

    // Any non-empty prompt, unchecked; an empty one is ASRError::processingFailed.
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);
    // The prompt of CanaryConfig::makePrompt, whose error passes on.
    CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc);

    // Downloads what is missing, loads the precision's models once (CanaryModels::downloadAndLoad) and
    // makes an English recogniser with punctuation.
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision,
                                               const DownloadProgressHandler& progressHandler = {},
                                               const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                               std::stop_token stop = {});
    // The same for a language pair, which is checked before anything is downloaded.
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, CanaryLanguage source,
                                               CanaryLanguage target, bool pnc,
                                               const DownloadProgressHandler& progressHandler = {},
                                               const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                               std::stop_token stop = {});

    CanaryManager(const CanaryManager&) = delete;
    CanaryManager& operator=(const CanaryManager&) = delete;

    const CanaryModels& models() const { return models_; }
    const std::vector<std::int32_t>& prompt() const { return prompt_; }

    // Text of 16 kHz mono samples: one window up to 15 s, overlapping windows beyond. Empty audio is
    // one window of silence.
    std::string transcribe(std::span<const float> audio);
    // An audio file of any rate and channel count, converted to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL);
    // The speech segments (seconds) of the samples, packed into spans of at most 15 s; each span is
    // decoded with the pauses inside it, the pauses between spans are skipped. Segments out of order
    // or overlapping are sorted and merged; segments with a time that is not a finite number, and
    // segments past the end, are dropped.
    std::string transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments);
    // The detector's speech segments of the samples under `segmentation`, then as above. The manager
    // is free for other calls while the detector runs.
    std::string transcribe(std::span<const float> audio, VadManager& vad,
                           const VadSegmentationConfig& segmentation, std::stop_token stop = {});
    std::string transcribe(const std::filesystem::path& audioURL, VadManager& vad,
                           const VadSegmentationConfig& segmentation, std::stop_token stop = {});

    // The token ids transcribe(audio) turns into text.
    std::vector<std::int64_t> tokenIds(std::span<const float> audio);

    // The prefix followed by the suffix, with the suffix's start dropped up to the end of the longest
    // run of tokens that the prefix's last `windowTokens` and the suffix's first `windowTokens` share,
    // when that run has at least `minMatch` tokens. The prefix is never shortened.
    static std::vector<std::int64_t> mergeTokenStreams(const std::vector<std::int64_t>& prefix,
                                                       const std::vector<std::int64_t>& suffix,
                                                       int windowTokens, int minMatch);
    // Groups ranges into spans of at most `maxSamples` (a longer range is a span of its own). Empty
    // ranges are skipped; the others are sorted by start and overlapping ones merged first, so no span
    // ends before it starts.
    static std::vector<SampleRange> packSegments(std::vector<SampleRange> ranges, std::int64_t maxSamples);
    // The windows of overlapping decoding over `sampleCount` samples: 15 s apart by 12 s, the last
    // ending at the end.
    static std::vector<SampleRange> windowRanges(std::int64_t sampleCount);
    // The sample ranges of speech segments over `sampleCount` samples: times in samples cut towards
    // zero, starts clamped to the audio, ends limited to it, ranges that end at or before their start
    // and times that are not finite dropped. Order is kept.
    static std::vector<SampleRange> speechRanges(const std::vector<VadSegment>& segments,
                                                 std::int64_t sampleCount);
    // The pieces of the ids joined, word marks as spaces, special tokens ("<|...|>") removed, spaces
    // and tabs trimmed.
    static std::string detokenize(const Tokenizer& tokenizer, std::span<const std::int64_t> ids);

private:
    struct Encoded;

    std::vector<std::int64_t> tokensLocked(std::span<const float> audio);
    std::vector<std::int64_t> transcribeOverlapping(std::span<const float> audio);
    std::vector<std::int64_t> transcribeWindow(std::span<const float> audio);
    Encoded encode(std::span<const float> audio);
    std::vector<std::int64_t> greedyDecode(const Encoded& encoded);

    std::mutex mutex_;
    AppLogger logger_;
    const CanaryModels models_;
    const std::vector<std::int32_t> prompt_;
};

}  // namespace aurelon
