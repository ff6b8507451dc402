#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The common error of the speech recognisers. Each case has a fixed English text; cases that carry a
// message, a path or an underlying error append it.
class ASRError : public Error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message) {
        return ASRError(Kind::processingFailed, std::move(message));
    }
    // The message is the whole text.
    static ASRError unsupportedPlatform(std::string message) {
        return ASRError(Kind::unsupportedPlatform, std::move(message));
    }
    // `underlying` is the description of the conversion's error.
    static ASRError streamingConversionFailed(std::string underlying) {
        return ASRError(Kind::streamingConversionFailed, std::move(underlying));
    }
    static ASRError fileAccessFailed(std::filesystem::path file, std::string underlying) {
        return ASRError(Kind::fileAccessFailed, std::move(underlying), std::move(file));
    }
    static ASRError encoderInstantiationFailed(std::string detail) {
        return ASRError(Kind::encoderInstantiationFailed, std::move(detail));
    }
    static ASRError notInitialized() { return ASRError(Kind::notInitialized, {}); }
    static ASRError invalidAudioData() { return ASRError(Kind::invalidAudioData, {}); }
    static ASRError modelLoadFailed() { return ASRError(Kind::modelLoadFailed, {}); }
    static ASRError modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed, {}); }

    Kind kind() const noexcept { return kind_; }
    // The case's message, detail or underlying description (empty for cases without one).
    const std::string& detail() const noexcept { return detail_; }
    // The audio file of fileAccessFailed.
    const std::optional<std::filesystem::path>& file() const noexcept { return file_; }

private:
    ASRError(Kind kind, std::string detail, std::optional<std::filesystem::path> file = std::nullopt);
    static std::string describe(Kind kind, const std::string& detail,
                                const std::optional<std::filesystem::path>& file);

    Kind kind_;
    std::string detail_;
    std::optional<std::filesystem::path> file_;
};

}  // namespace aurelon
