#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// The fixed numbers of the Cohere Transcribe recogniser: audio and window limits, model dimensions,
// the mel front end's constants, the special token ids, the transcript modes, the three model
// generations with what differs between them, and the fourteen languages with their prompt tokens.
// It also builds the decoder prompt, the tokens every decode opens with.
struct CohereAsrConfig {
    CohereAsrConfig() = delete;

    static constexpr int sampleRate = 16000;
    // One encoder window.
    static constexpr float maxAudioSeconds = 35.0f;
    static constexpr int maxSamples = 560000;
    // Sliding windows over long audio overlap by 5 s and advance by 30 s.
    static constexpr float chunkOverlapSeconds = 5.0f;
    static constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
    // Pause-aligned chunks are at most 20 s, cut at the quietest moment of their last 10 s, loudness
    // measured over 100 ms windows.
    static constexpr float pauseChunkSeconds = 20.0f;
    static constexpr float pauseSearchSeconds = 10.0f;
    static constexpr int pauseEnergyWindowSamples = 1600;
    static constexpr int vocabSize = 16384;
    static constexpr int encoderHiddenSize = 1280;
    static constexpr int decoderHiddenSize = 1024;
    static constexpr int numEncoderLayers = 48;
    static constexpr int numDecoderLayers = 8;
    static constexpr int numDecoderHeads = 8;
    static constexpr int headDim = 128;
    static constexpr int maxSeqLen = 108;
    static constexpr int numMelBins = 128;

    // The front end the models were trained with.
    struct MelSpec {
        MelSpec() = delete;
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160;
        static constexpr int nMels = 128;
        static constexpr float fMin = 0.0f;
        static constexpr float fMax = 8000.0f;
        static constexpr float preemphasis = 0.97f;
    };

    // Ids of the special tokens of the 16,384-piece vocabulary.
    struct SpecialTokens {
        SpecialTokens() = delete;
        static constexpr int unkToken = 0;
        static constexpr int noSpeechToken = 1;
        static constexpr int padToken = 2;
        static constexpr int eosToken = 3;
        static constexpr int startToken = 4;
        static constexpr int pnc = 5;
        static constexpr int startOfContext = 7;
        static constexpr int noitn = 9;
        static constexpr int notimestamp = 11;
        static constexpr int nodiarize = 13;
        static constexpr int emoUndefined = 16;
        static constexpr int unknownLanguage = 21;
        static constexpr int verbatim = 221;
        static constexpr int clean = 222;
        static constexpr int wordBoundary = 13764;
    };

    enum class TranscriptMode { verbatim, clean };

    // The model generations, in the order of their raw values "03-2026", "2.0-nano", "2.0".
    enum class Model { transcribeMarch2026, transcribe2Nano, transcribe2 };

    enum class Language {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean,
    };

    // A decoder's (layers, key/value heads).
    struct DecoderLayout {
        int layers = 0;
        int kvHeads = 0;
        bool operator==(const DecoderLayout&) const = default;
    };

    // "verbatim", "clean".
    static const char* rawValue(TranscriptMode mode);
    // 221 for verbatim, 222 for clean.
    static int tokenId(TranscriptMode mode);
    static std::optional<TranscriptMode> transcriptMode(std::string_view rawValue);
    static const std::array<TranscriptMode, 2>& allTranscriptModes();

    // "03-2026", "2.0-nano", "2.0".
    static const char* rawValue(Model model);
    static std::optional<Model> model(std::string_view rawValue);
    static const std::array<Model, 3>& allModels();
    // Where the generation's files are published.
    static Repo repo(Model model);
    static DecoderLayout decoderLayout(Model model);
    static bool detectsLanguage(Model model);
    static bool supportsTranscriptModes(Model model);
    // 1.0 switches the penalty off, 0 the n-gram rule.
    static float defaultRepetitionPenalty(Model model);
    static int defaultNoRepeatNgram(Model model);
    // The generation whose decoder has this layout exactly, or nothing.
    static std::optional<Model> matching(int decoderLayers, int kvHeads);
    // The encoder frames of a window that carry audio, for `featureLength` valid mel frames and an
    // encoder output of `encoderSeqLen` frames: at least 1, at most encoderSeqLen.
    static int encoderValidFrames(Model model, int featureLength, int encoderSeqLen);
    // The decoder prompt: six tokens for the 2.0 generations (an absent language lets the model
    // detect it), ten for 03-2026, which needs a language (CohereAsrError::invalidInput otherwise)
    // and ignores the mode.
    static std::vector<int> promptSequence(Model model, std::optional<Language> language,
                                           TranscriptMode mode);

    // The two-letter code ("en", ... "ko"), lower case.
    static const char* rawValue(Language language);
    static std::optional<Language> language(std::string_view rawValue);
    static const std::array<Language, 14>& allLanguages();
    static int tokenId(Language language);
    static const char* englishName(Language language);
    // Japanese and Chinese.
    static bool writesWithoutSpaces(Language language);
    // The ten-token 03-2026 prompt of the language.
    static std::vector<int> promptSequence(Language language);
};

}  // namespace aurelon
