#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the PocketTTS family (and of the small packs that share its runtime). Each case carries
// one text, inserted unchanged into the case's fixed description: modelNotFound("") reads
// "Model  not found".
class PocketTTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    static PocketTTSError corruptedModel(std::string text) { return {Kind::corruptedModel, std::move(text)}; }
    static PocketTTSError modelNotFound(std::string text) { return {Kind::modelNotFound, std::move(text)}; }
    static PocketTTSError processingFailed(std::string text) {
        return {Kind::processingFailed, std::move(text)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string errorDescription() const { return what(); }

private:
    PocketTTSError(Kind kind, std::string text);
    static std::string describe(Kind kind, const std::string& text);

    Kind kind_;
    std::string text_;
};

}  // namespace aurelon
