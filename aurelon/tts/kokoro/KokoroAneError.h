#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/tts/kokoro/KokoroAneVariant.h"

namespace aurelon {

// The one error of the Kokoro engine (also thrown by its version-3 runtime and its text front ends).
// Each case carries the facts of one failure; what() is the case's fixed English message with them.
class KokoroAneError : public Error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    // `name`: what is missing.
    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string reason);
    static KokoroAneError vocabMissing(std::filesystem::path url);
    static KokoroAneError vocabParseFailed(std::filesystem::path url, std::string reason);
    static KokoroAneError voicePackMissing(std::filesystem::path url);
    static KokoroAneError voiceNotFound(std::string voice, KokoroAneVariant variant,
                                        std::vector<std::string> available);
    static KokoroAneError invalidVoicePack(std::string reason);
    // `length`: the Unicode scalars found; the message always names the limit of 510.
    static KokoroAneError phonemeSequenceTooLong(std::int64_t length);
    static KokoroAneError inputProcessingFailed(std::string reason);
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // The message nests the underlying error's own description.
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError nonFiniteModelOutput(std::string stage, std::string output);
    static KokoroAneError audioConversionFailed(std::string reason);

    Kind kind() const noexcept { return kind_; }
    // The case's leading text: the name, reason, voice or stage (empty for the cases without one).
    const std::string& text() const noexcept { return text_; }
    // The file of vocabMissing, vocabParseFailed and voicePackMissing.
    const std::filesystem::path& url() const noexcept { return url_; }
    // The variant and available voices of voiceNotFound.
    const std::optional<KokoroAneVariant>& variant() const noexcept { return variant_; }
    const std::vector<std::string>& available() const noexcept { return available_; }
    // The length of phonemeSequenceTooLong, or `have` of acousticFramesExceedCap.
    std::int64_t count() const noexcept { return count_; }
    std::int64_t cap() const noexcept { return cap_; }
    // `expected` of unexpectedOutputShape, or `output` of nonFiniteModelOutput.
    const std::string& expected() const noexcept { return second_; }
    const std::string& output() const noexcept { return second_; }
    const std::string& got() const noexcept { return third_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    std::string errorDescription() const { return what(); }

private:
    KokoroAneError(Kind kind, const std::string& message);

    Kind kind_;
    std::string text_;
    std::filesystem::path url_;
    std::optional<KokoroAneVariant> variant_;
    std::vector<std::string> available_;
    std::int64_t count_ = 0;
    std::int64_t cap_ = 0;
    std::string second_;
    std::string third_;
    std::exception_ptr underlying_;
};

}  // namespace aurelon
