#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The one error of both Chatterbox engines, the multilingual one and Nano: model loading, the
// embedding tables, the tokenizers, the pipelines and the managers throw it. what() is the case's
// fixed English text with its values.
class ChatterboxError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed,
    };

    static ChatterboxError downloadFailed(std::string detail);
    static ChatterboxError modelNotFound(std::string detail);
    // `detail`: what is wrong with the file or table.
    static ChatterboxError malformedAsset(std::string detail);
    // `code`: the language code as the pipeline saw it.
    static ChatterboxError unsupportedLanguage(std::string code);
    // `tokens` of the text against the usable budget `max` of the prefill window.
    static ChatterboxError textTooLong(std::int64_t tokens, std::int64_t max);
    // `tokens` generated against the usable budget `max` of the flow model.
    static ChatterboxError generationTooLong(std::int64_t tokens, std::int64_t max);
    static ChatterboxError processingFailed(std::string detail);

    // The sorted, comma-separated codes that unsupportedLanguage names as supported.
    static const std::string& supportedLanguageList();

    Kind kind() const noexcept { return kind_; }
    // The detail of downloadFailed, modelNotFound, malformedAsset and processingFailed, or the code
    // of unsupportedLanguage; empty for the other cases.
    const std::string& detail() const noexcept { return detail_; }
    std::int64_t tokens() const noexcept { return tokens_; }
    std::int64_t max() const noexcept { return max_; }
    std::string errorDescription() const { return what(); }

private:
    ChatterboxError(Kind kind, const std::string& message);

    Kind kind_;
    std::string detail_;
    std::int64_t tokens_ = 0;
    std::int64_t max_ = 0;
};

}  // namespace aurelon
