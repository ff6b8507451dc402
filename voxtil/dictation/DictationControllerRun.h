#pragma once

// The values of one finish run, shared by the parts of the controller that carry it from the release
// to the inserted text. Internal to the controller's implementation.

#include <memory>
#include <string>
#include <vector>

#include "voxtil/dictation/DictationController.h"

namespace voxtil {

struct DictationController::FinishRun {
    double releaseTime = 0;
    double tailEndTime = 0;
    std::vector<float> samples;
    float recordingPeak = 0;
    double micStartDelay = 0;
    bool usedEarly = false;
    double decodeMs = 0;
    Transcriber::Output output;
    Prepared prepared;
    std::shared_ptr<SpeechBackend::WindowReuse> reuse;
    std::shared_ptr<const TextPolisher> polisher;
    std::string cleanedText;
    std::string fittedText;

    bool mayPolish = false;
    std::vector<std::string> pieces;
    double cleanupStart = 0;
    bool waitForDevice = false;
    double cloudLimit = 0;
    std::string localLabel;
    std::string fallbackLabel;
    std::string outcome;
    std::vector<std::string> swapPieces;
    std::string finalText;
    double insertStart = 0;
    double insertEnd = 0;
};

struct DictationController::Swap {
    std::vector<std::string> pieces;
    std::string pasted;
    double pastedAt = 0;
    std::shared_ptr<const TextPolisher> polisher;
    FieldContext context;
    std::optional<std::int32_t> pid;
    std::string entry;
    std::optional<double> slowest;
    std::string corrected;
};

}  // namespace voxtil
