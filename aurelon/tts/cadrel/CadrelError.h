#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The one failure type of the Cadrel engine. what() is the case's fixed English description with the
// values written in place; integers in plain decimal.
class CadrelError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static CadrelError downloadFailed(std::string detail) {
        return {Kind::downloadFailed, std::move(detail)};
    }
    static CadrelError modelFileNotFound(std::string fileName) {
        return {Kind::modelFileNotFound, std::move(fileName)};
    }
    static CadrelError corruptedModel(std::string fileName, std::string underlying) {
        return {Kind::corruptedModel, std::move(fileName), std::move(underlying)};
    }
    static CadrelError phonemizationFailed(std::string detail) {
        return {Kind::phonemizationFailed, std::move(detail)};
    }
    static CadrelError inputProcessingFailed(std::string detail) {
        return {Kind::inputProcessingFailed, std::move(detail)};
    }
    static CadrelError durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
        return {Kind::durationOverflow, {}, {}, frames, maxFrames};
    }
    static CadrelError predictionFailed(std::string detail) {
        return {Kind::predictionFailed, std::move(detail)};
    }
    static CadrelError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The detail or file name of the cases that carry text; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // The load failure of corruptedModel.
    const std::string& underlying() const noexcept { return underlying_; }
    // The frame counts of durationOverflow.
    std::int64_t frames() const noexcept { return frames_; }
    std::int64_t maxFrames() const noexcept { return maxFrames_; }
    std::string errorDescription() const { return what(); }

private:
    CadrelError(Kind kind, std::string text, std::string underlying = {}, std::int64_t frames = 0,
                std::int64_t maxFrames = 0);
    static std::string describe(Kind kind, const std::string& text, const std::string& underlying,
                                std::int64_t frames, std::int64_t maxFrames);

    Kind kind_;
    std::string text_;
    std::string underlying_;
    std::int64_t frames_ = 0;
    std::int64_t maxFrames_ = 0;
};

}  // namespace aurelon
