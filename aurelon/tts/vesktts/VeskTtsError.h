#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the VeskTts engine. what() is the case's fixed English description with the case's
// values inserted unchanged; integers are written in plain decimal.
class VeskTtsError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static VeskTtsError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    static VeskTtsError modelFileNotFound(std::string fileName) {
        return {Kind::modelFileNotFound, std::move(fileName)};
    }
    static VeskTtsError corruptedModel(std::string fileName, std::string underlying) {
        return {Kind::corruptedModel, std::move(fileName), std::move(underlying)};
    }
    static VeskTtsError tokenizerFailed(std::string text) { return {Kind::tokenizerFailed, std::move(text)}; }
    static VeskTtsError invalidPromptAudio(std::string text) {
        return {Kind::invalidPromptAudio, std::move(text)};
    }
    static VeskTtsError inputTooLong(std::string text) { return {Kind::inputTooLong, std::move(text)}; }
    static VeskTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    static VeskTtsError inferenceFailed(std::string stage, std::string underlying) {
        return {Kind::inferenceFailed, std::move(stage), std::move(underlying)};
    }
    static VeskTtsError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The case's text: the message text, the file name of modelFileNotFound and corruptedModel, the
    // stage of inferenceFailed; empty for the cases without one.
    const std::string& text() const noexcept { return text_; }
    // The underlying description of corruptedModel and inferenceFailed; empty otherwise.
    const std::string& underlying() const noexcept { return underlying_; }
    std::int64_t featuresLength() const noexcept { return featuresLength_; }
    std::int64_t tokensCount() const noexcept { return tokensCount_; }
    std::string errorDescription() const { return what(); }

private:
    VeskTtsError(Kind kind, std::string text, std::string underlying = {}, std::int64_t featuresLength = 0,
                 std::int64_t tokensCount = 0);
    static std::string describe(Kind kind, const std::string& text, const std::string& underlying,
                                std::int64_t featuresLength, std::int64_t tokensCount);

    Kind kind_;
    std::string text_;
    std::string underlying_;
    std::int64_t featuresLength_ = 0;
    std::int64_t tokensCount_ = 0;
};

}  // namespace aurelon
