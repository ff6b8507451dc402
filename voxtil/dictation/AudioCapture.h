#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"

namespace voxtil {

// Why the microphone could not be started.
class CaptureError : public aurelon::Error {
public:
    enum class Kind { noInputDevice, converterUnavailable };

    static CaptureError noInputDevice() { return CaptureError(Kind::noInputDevice); }
    static CaptureError converterUnavailable() { return CaptureError(Kind::converterUnavailable); }

    Kind kind() const noexcept { return kind_; }

private:
    explicit CaptureError(Kind kind);
    Kind kind_;
};

// Records the microphone for dictation: 32-bit float samples, 16 kHz, mono, with a short rolling
// pre-roll while the microphone is open between dictations, and meters for the pause detection.
// Control calls happen on the main thread; the accessors read under the capture's one lock. Times are
// milliseconds of the same monotonic clock the controller uses.
class AudioCapture {
public:
    struct Recording {
        std::vector<float> samples;
        float peak = 0;  // loudest 20-ms frame (root mean square) of the recording
    };

    virtual ~AudioCapture() = default;

    // Starts the engine; nothing when running. Throws CaptureError or the engine's own error.
    virtual void start() = 0;
    // Stops the engine when running; leaves the recording and meters as they are.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Starts a recording (with up to 0.25 s of pre-roll when the engine was already running) and
    // returns whether it was. Errors of start() pass through.
    virtual bool beginRecording() = 0;
    // Ends the recording and hands over its samples; the engine keeps running.
    virtual Recording endRecording() = 0;
    // Loudest 20-ms frame from `index` (clamped to 0) to the end; 0 when the index is past the end.
    virtual float peak(long index) const = 0;

    virtual std::size_t sampleCount() const = 0;
    virtual std::vector<float> recordedSamples() const = 0;
    virtual float currentLevel() const = 0;
    virtual float currentPeak() const = 0;
    // Now minus the end of the last loud frame of the recording.
    virtual double quietMilliseconds() const = 0;
    virtual double lastBufferTime() const = 0;
    // Time from the last engine start to its first buffer; absent until that buffer arrives.
    virtual std::optional<double> micStartDelay() const = 0;
};

}  // namespace voxtil
