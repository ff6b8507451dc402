#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

class NeuTtsBpeTokenizer;

// The NeuTts prompt: the reference speaker's transcript and the text to speak (an emotion tag
// between them unless the emotion is neutral) framed by special tokens, then the reference
// speaker's codes as speech tokens. The speech token of code c is "<|speech_0|>" + c.
struct NeuTtsPrompt {
    NeuTtsPrompt() = delete;

    // One "samples/<speaker>.json" record: {"codes": [...], "text": "..."}.
    struct SpeakerReference {
        std::vector<std::int32_t> codes;  // each within 0 … 65,535
        std::string text;

        // Reads the record. Malformed JSON throws the JSON reader's parse_error; a missing or
        // mistyped key and a code outside the codebook throw DecodeError naming `fileLabel`.
        static SpeakerReference decode(std::string_view json, const std::string& fileLabel);
        static SpeakerReference load(const std::filesystem::path& file);
        // "codes" first, then "text".
        std::string encode() const;

        class DecodeError : public Error {
        public:
            explicit DecodeError(const std::string& message) : Error(message) {}
        };
    };

    class PromptError : public Error {
    public:
        enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong, emptyText };

        static PromptError unknownSpeaker(std::string speaker);
        static PromptError unknownEmotion(std::string emotion);
        static PromptError missingSpecialToken(std::string token);
        static PromptError promptTooLong(std::int64_t count, std::int64_t limit);
        // A text to speak with nothing but white space in it.
        static PromptError emptyText();

        Kind kind() const noexcept { return kind_; }
        // The speaker, emotion or token of the first three cases.
        const std::string& value() const noexcept { return value_; }
        std::int64_t count() const noexcept { return count_; }
        std::int64_t limit() const noexcept { return limit_; }
        std::string errorDescription() const { return what(); }

    private:
        PromptError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
        std::string value_;
        std::int64_t count_ = 0;
        std::int64_t limit_ = 0;
    };

    static constexpr std::string_view textStart = "<|TEXT_PROMPT_START|>";
    static constexpr std::string_view textEnd = "<|TEXT_PROMPT_END|>";
    static constexpr std::string_view speechStart = "<|SPEECH_GENERATION_START|>";
    static constexpr std::string_view speechEnd = "<|SPEECH_GENERATION_END|>";
    static constexpr std::string_view speechZero = "<|speech_0|>";

    // The id of a special token: the added tokens first, then the vocabulary; missingSpecialToken
    // when neither holds it.
    static std::int32_t special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token);

    // Curly quotes straightened, then NFKC.
    static std::string prepareText(std::string_view text);

    // The prompt ids. unknownEmotion first (exact comparison); missingSpecialToken for the first
    // absent token in the order emotion tag, speech zero, text start, text end, speech start;
    // promptTooLong above 768 ids.
    static std::vector<std::int32_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                              const SpeakerReference& reference, std::string_view emotion);

    // The codes among generated ids, in order; other ids (text, special, past the code space) skipped.
    static std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                                  std::span<const std::int32_t> ids);
};

}  // namespace aurelon
