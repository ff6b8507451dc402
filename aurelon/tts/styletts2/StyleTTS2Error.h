#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The one failure type of the StyleTTS2 engine. what() is the case's fixed English description with
// the case's values written in place; integers in plain decimal.
class StyleTTS2Error : public Error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(std::string name) {
        return {Kind::modelFileNotFound, std::move(name)};
    }
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying) {
        return {Kind::corruptedModel, std::move(name), std::move(underlying)};
    }
    static StyleTTS2Error downloadFailed(std::string detail) {
        return {Kind::downloadFailed, std::move(detail)};
    }
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail) {
        return {Kind::unsupportedReferenceAudio, std::move(detail)};
    }
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string detail) {
        return {Kind::phonemizationFailed, std::move(detail)};
    }
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying) {
        return {Kind::inferenceFailed, std::move(stage), std::move(underlying)};
    }
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The file name of modelFileNotFound and corruptedModel, the detail of downloadFailed,
    // unsupportedReferenceAudio and phonemizationFailed, the stage of inferenceFailed and
    // invalidTensorShape; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The underlying description of corruptedModel and inferenceFailed; empty otherwise.
    const std::string& underlying() const noexcept { return underlying_; }
    // The expected and actual shapes of invalidTensorShape; empty otherwise.
    const std::string& expected() const noexcept { return expected_; }
    const std::string& got() const noexcept { return got_; }
    // The token count of textTooLong and noBucketAvailable, the maximum length of textTooLong.
    std::int64_t tokenCount() const noexcept { return tokenCount_; }
    std::int64_t maxLength() const noexcept { return maxLength_; }
    std::string errorDescription() const { return what(); }

private:
    StyleTTS2Error(Kind kind, std::string text, std::string underlying = {}, std::string expected = {},
                   std::string got = {}, std::int64_t tokenCount = 0, std::int64_t maxLength = 0);
    static std::string describe(Kind kind, const std::string& text, const std::string& underlying,
                                const std::string& expected, const std::string& got, std::int64_t tokenCount,
                                std::int64_t maxLength);

    Kind kind_;
    std::string text_;
    std::string underlying_;
    std::string expected_;
    std::string got_;
    std::int64_t tokenCount_ = 0;
    std::int64_t maxLength_ = 0;
};

}  // namespace aurelon
