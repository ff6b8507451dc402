#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error shared by the synthesis foundation (lexicon caches, downloads, model checks). what() is the
// case's fixed text with the carried text appended or inserted as it is.
class TTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    static TTSError corruptedModel(std::string text) { return {Kind::corruptedModel, std::move(text)}; }
    static TTSError modelNotFound(std::string text) { return {Kind::modelNotFound, std::move(text)}; }
    static TTSError processingFailed(std::string text) { return {Kind::processingFailed, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string errorDescription() const { return what(); }

private:
    TTSError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
};

}  // namespace aurelon
