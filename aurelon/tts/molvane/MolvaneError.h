#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the Molvane engine. what() is the case's fixed English description with the case's
// values inserted unchanged; integers are written in plain decimal.
class MolvaneError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        unsupportedComputeUnits,
        inputProcessingFailed,
        unsupportedVoice,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static MolvaneError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    // `text`: a file name, or a file name with a reason.
    static MolvaneError modelFileNotFound(std::string text) {
        return {Kind::modelFileNotFound, std::move(text)};
    }
    static MolvaneError corruptedModel(std::string fileName, std::string underlying) {
        return {Kind::corruptedModel, std::move(fileName), std::move(underlying)};
    }
    // `name`: the compute units as the caller named them ("all", "cpuAndGPU").
    static MolvaneError unsupportedComputeUnits(std::string name) {
        return {Kind::unsupportedComputeUnits, std::move(name)};
    }
    static MolvaneError inputProcessingFailed(std::string text) {
        return {Kind::inputProcessingFailed, std::move(text)};
    }
    // The message lists the voices of `version` when it is a version's raw value, else "?".
    static MolvaneError unsupportedVoice(std::string voice, std::string version) {
        return {Kind::unsupportedVoice, std::move(voice), std::move(version)};
    }
    static MolvaneError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    static MolvaneError predictionFailed(std::string text) {
        return {Kind::predictionFailed, std::move(text)};
    }
    static MolvaneError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The case's text: the message text, the file name of corruptedModel, the compute-unit name, the
    // voice of unsupportedVoice; empty for the cases without one.
    const std::string& text() const noexcept { return text_; }
    // The underlying description of corruptedModel, or the version text of unsupportedVoice.
    const std::string& underlying() const noexcept { return second_; }
    const std::string& version() const noexcept { return second_; }
    std::int64_t frames() const noexcept { return frames_; }
    std::int64_t maxFrames() const noexcept { return maxFrames_; }
    std::string errorDescription() const { return what(); }

private:
    MolvaneError(Kind kind, std::string text, std::string second = {}, std::int64_t frames = 0,
                 std::int64_t maxFrames = 0);
    static std::string describe(Kind kind, const std::string& text, const std::string& second,
                                std::int64_t frames, std::int64_t maxFrames);

    Kind kind_;
    std::string text_;
    std::string second_;
    std::int64_t frames_ = 0;
    std::int64_t maxFrames_ = 0;
};

}  // namespace aurelon
