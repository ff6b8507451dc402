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
#include <unordered_map>
#include <utility>
#include <vector>

#include "aurelon/asr/cohere/CohereAsrConfig.h"
#include "aurelon/asr/cohere/CohereMelSpectrogram.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The Cohere Transcribe recogniser: an encoder and a decoder whose key/value caches live outside the
// model (passed in and returned at every step), loaded from folders the caller names; it never
// downloads. transcribe() turns up to 35 s of 16 kHz mono audio into text in one window;
// transcribeLong() takes any length, cut into sliding or pause-aligned windows that decode in
// parallel and are joined.
//
//   auto models = CoherePipeline::loadModels(folder, folder, folder, CohereAsrConfig::Model::transcribe2,
//                                            CoherePipeline::DecoderVariant::v3);
//   CoherePipeline pipeline(CohereMelSpectrogram::modelConfig());
//   auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::german);
//
// The pipeline holds no models and no state between calls: it resolves a call's settings under its
// lock and decodes outside it, so overlapping calls decode at the same time. Loaded models are
// read-only and may serve any number of calls at once.
class CoherePipeline {
public:
    using Language = CohereAsrConfig::Language;
    using TranscriptMode = CohereAsrConfig::TranscriptMode;
    using Model = CohereAsrConfig::Model;
    using Vocabulary = std::unordered_map<int, std::string>;

    // The generations of the cache-external decoder file.
    enum class DecoderVariant { v3, v2, v1 };

    // "cohere_decoder_cache_external_v3.mlmodelc", "..._v2.mlmodelc",
    // "cohere_decoder_cache_external.mlmodelc".
    static const char* compiledFileName(DecoderVariant variant);
    // v3 and v2 take a mask over every cache slot, made once and opened slot by slot; v1 a mask of the
    // positions so far, made anew at every step.
    static bool usesStaticSelfMask(DecoderVariant variant);
    // "v3", "v2", "v1".
    static const char* rawValue(DecoderVariant variant);

    // What loadModels found and loaded. The models are shared by every copy of the record.
    struct LoadedModels {
        std::shared_ptr<platform::coreml::MLModel> encoder;
        std::shared_ptr<platform::coreml::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v3;
        // Cache slots per layer: the longest decodable sequence.
        int cacheLength = 0;
        platform::coreml::MLMultiArrayDataType cacheDataType =
            platform::coreml::MLMultiArrayDataType::float16;
        platform::coreml::MLComputeUnits encoderComputeUnits =
            platform::coreml::MLComputeUnits::cpuAndNeuralEngine;
        platform::coreml::MLComputeUnits decoderComputeUnits =
            platform::coreml::MLComputeUnits::cpuAndNeuralEngine;
        Model model = Model::transcribe2;
        int numDecoderLayers = 0;
        int numKVHeads = 0;
        int headDim = 0;
    };

    struct DecoderLayoutProbe {
        int layers = 0;
        int kvHeads = 0;
        int headDim = 0;
        bool operator==(const DecoderLayoutProbe&) const = default;
    };

    struct TranscriptionResult {
        std::string text;
        // The generated ids; for several windows, the stitched stream.
        std::vector<int> tokenIds;
        // Seconds in the encoder and in the decoding loop, summed over windows.
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
        // Windows whose decoding stopped at the step budget instead of the end token.
        int cappedWindows = 0;
    };

    // How long audio is cut into windows.
    struct ChunkingMode {
        enum class Kind { pauseAligned, automatic, sliding };
        Kind kind = Kind::automatic;
        // For pauseAligned: chunks of at most maxSeconds, cut at the quietest moment of their last
        // searchSeconds.
        float maxSeconds = 0;
        float searchSeconds = 0;

        static ChunkingMode pauseAligned(float maxSeconds = CohereAsrConfig::pauseChunkSeconds,
                                         float searchSeconds = CohereAsrConfig::pauseSearchSeconds) {
            return {Kind::pauseAligned, maxSeconds, searchSeconds};
        }
        // Pause-aligned for Japanese and Chinese, sliding otherwise.
        static ChunkingMode automatic() { return {Kind::automatic, 0, 0}; }
        // 35 s windows every 30 s.
        static ChunkingMode sliding() { return {Kind::sliding, 0, 0}; }

        bool operator==(const ChunkingMode& other) const {
            return kind == other.kind &&
                   (kind != Kind::pauseAligned ||
                    (maxSeconds == other.maxSeconds && searchSeconds == other.searchSeconds));
        }
    };

    // A half-open range [lower, upper) of samples.
    struct SampleRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const SampleRange&) const = default;
    };

    struct PauseGeometry {
        std::int64_t maxSamples = 0;
        std::int64_t searchSamples = 0;
        bool operator==(const PauseGeometry&) const = default;
    };

    struct WindowTokens {
        SampleRange range;
        std::vector<int> tokens;
    };

    static constexpr auto defaultEncoderComputeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine;
    static constexpr auto defaultDecoderComputeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine;
    // A window whose largest absolute sample is below this counts as silent.
    static constexpr float silencePeakThreshold = 0.001f;
    // Stitching looks for a shared run of at least 4 tokens within 48 tokens of the seam.
    static constexpr int stitchWindowTokens = 48;
    static constexpr int stitchMinMatch = 4;

    // Only the extractor's configuration is kept: every window gets an extractor of its own.
    explicit CoherePipeline(const CohereMelSpectrogram& mel);
    explicit CoherePipeline(const CohereMelSpectrogram::Config& melConfig);

    CoherePipeline(const CoherePipeline&) = delete;
    CoherePipeline& operator=(const CoherePipeline&) = delete;

    const CohereMelSpectrogram::Config& melConfig() const { return melConfig_; }

    // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from `decoderDir` and
    // "vocab.json" from `vocabDir`, and probes the decoder. A missing decoder fails before anything
    // loads; a decoder whose layout is not `model`'s fails naming the generation it belongs to. The
    // encoder runs on encoderComputeUnits, else computeUnits, else CPU and Neural Engine; the decoder
    // likewise.
    static LoadedModels loadModels(
        const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
        const std::filesystem::path& vocabDir, Model model, DecoderVariant decoderVariant,
        std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt,
        std::optional<platform::coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
        std::optional<platform::coreml::MLComputeUnits> decoderComputeUnits = std::nullopt);
    // The decoder's cache slots (dimension 2 of k_cache_0); v3 and v2 also need an attention_mask of
    // that length. `path` only names the decoder in messages.
    static int probeCacheLength(const platform::coreml::MLModel& decoder, DecoderVariant variant,
                                const std::string& path);
    // Layers (k_cache_N/v_cache_N pairs), key/value heads and head size of the decoder.
    static DecoderLayoutProbe probeDecoderLayout(const platform::coreml::MLModel& decoder,
                                                 const std::string& path);
    // The consecutive pairs "k_cache_i", "v_cache_i" from i = 0 on.
    static int decoderLayerCount(const std::vector<std::string>& inputNames);
    // The largest size an input admits in one dimension: the default shape's, the largest enumerated
    // one, or a bounded range's upper end. A dimension outside the shape gives 0.
    static std::int64_t maxExtent(const std::vector<std::int64_t>& shape,
                                  const platform::coreml::MLMultiArrayShapeConstraint* shapeConstraint,
                                  int dimension);
    // "cpu-only", "cpu-gpu", "all", "cpu-ane".
    static const char* describe(platform::coreml::MLComputeUnits units);
    // max(1, min(encoderSeqLen, ceil(featureLength * encoderFrames / melFrames))).
    static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);

    // Text of up to 35 s of 16 kHz mono samples in one window; longer audio is cut to its first 35 s
    // (with a warning). Settings left out take the generation's defaults; a budget above the cache's
    // room is lowered to it. The stop token ends decoding at the next step (CancellationError).
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   std::optional<Language> language = std::nullopt,
                                   TranscriptMode transcriptMode = TranscriptMode::clean,
                                   std::optional<int> maxNewTokens = std::nullopt,
                                   std::optional<float> repetitionPenalty = std::nullopt,
                                   std::optional<int> noRepeatNgram = std::nullopt,
                                   std::stop_token stop = {});
    // Text of audio of any length: one window up to 35 s, else windows of the chunking mode, up to
    // maxConcurrency of them decoding at once (at least one), joined in window order. Silent windows
    // are dropped first when asked. One failing window cancels the others and its error is thrown.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       std::optional<Language> language = std::nullopt,
                                       TranscriptMode transcriptMode = TranscriptMode::clean,
                                       std::optional<int> maxNewTokens = std::nullopt,
                                       std::optional<float> repetitionPenalty = std::nullopt,
                                       std::optional<int> noRepeatNgram = std::nullopt,
                                       ChunkingMode chunking = ChunkingMode::automatic(),
                                       bool skipSilentWindows = true, int maxConcurrency = 4,
                                       std::stop_token stop = {});

    // Decoder helpers, on the arrays the decoding loop feeds and reads.

    // [1, 1, 1, encoderSeqLen] of `dtype`: 0 over the first encoderValid frames (limited to 0 ...
    // encoderSeqLen), -10000 after.
    static std::shared_ptr<platform::coreml::MLMultiArray> buildCrossAttentionMask(
        int encoderSeqLen, int encoderValid, platform::coreml::MLMultiArrayDataType dtype);
    static void zeroFill(platform::coreml::MLMultiArray& array);
    // Sets the flat positions [begin, end) to `value` (other types than 16- and 32-bit floats through
    // the index [0, 0, 0, k], which fits the masks).
    static void fill(platform::coreml::MLMultiArray& array, std::int64_t begin, std::int64_t end,
                     float value);
    // Every element as a 32-bit float, in logical order; the buffer is resized only when its length
    // differs.
    static void copyLogitsFloat32(const platform::coreml::MLMultiArray& array, std::vector<float>& buffer);
    // Every distinct id of the history divides its score by the penalty (non-negative scores) or
    // multiplies it (negative ones), once. A penalty of exactly 1 changes nothing.
    static void applyRepetitionPenalty(std::span<float> scores, std::span<const int> history, float penalty);
    // Bans (-1e9) every token that would repeat an n-gram of the history; n < 1 changes nothing.
    static void applyNoRepeatNgram(std::span<float> scores, std::span<const int> history, int n);
    // The byte of a piece "<0xHH>", or nothing.
    static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
    // The pieces of the ids joined: ids 0 to 4, unknown ids, empty pieces and specials ("<|...|>")
    // skipped, byte pieces gathered and read as UTF-8, word marks as spaces, spaces and tabs trimmed.
    static std::string convertTokensToText(std::span<const int> ids, const Vocabulary& vocabulary);

    // Window planning and joining.

    // The chunk and search lengths of pause-aligned cutting, or nothing for sliding windows.
    static std::optional<PauseGeometry> pauseGeometry(const ChunkingMode& chunking,
                                                      std::optional<Language> language, int sampleRate);
    // Consecutive chunks of at most maxChunkSamples, each cut at the quietest window of
    // `windowSamples` within the last searchSamples before its limit.
    static std::vector<SampleRange> pauseAlignedChunks(std::span<const float> samples,
                                                       std::int64_t maxChunkSamples,
                                                       std::int64_t searchSamples,
                                                       std::int64_t windowSamples);
    // Windows of windowSamples every hopSamples, the last one ending at the end.
    static std::vector<SampleRange> slidingWindowRanges(std::int64_t count, std::int64_t windowSamples,
                                                        std::int64_t hopSamples);
    // Empty, or the largest absolute sample below the threshold.
    static bool isEffectivelySilent(std::span<const float> samples, float peakThreshold);
    // The prefix and the suffix joined on the longest run of tokens that the prefix's last
    // windowTokens and the suffix's first windowTokens share, when it has at least minMatch tokens.
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                              int windowTokens, int minMatch);
    // The windows' tokens in order: overlapping windows merged at their seam, the others appended.
    static std::vector<int> stitchTokens(const std::vector<WindowTokens>& windows);
    // Whether the text has a Japanese kana or a Chinese character.
    static bool looksSpaceless(std::string_view text);

private:
    struct WindowSettings;

    WindowSettings resolveSettings(const LoadedModels& models, std::optional<Language> language,
                                   TranscriptMode transcriptMode, std::optional<int> maxNewTokens,
                                   std::optional<float> repetitionPenalty, std::optional<int> noRepeatNgram);
    static TranscriptionResult transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                const WindowSettings& settings,
                                                const CohereMelSpectrogram::Config& melConfig,
                                                const std::string* label, std::stop_token stop);
    static std::vector<std::pair<SampleRange, TranscriptionResult>> decodeWindows(
        const std::vector<SampleRange>& ranges, std::span<const float> audio, const LoadedModels& models,
        const WindowSettings& settings, const CohereMelSpectrogram::Config& melConfig, int maxConcurrency,
        std::stop_token stop);

    std::mutex mutex_;
    const CohereMelSpectrogram::Config melConfig_;
};

}  // namespace aurelon
