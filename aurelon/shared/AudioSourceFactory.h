#pragma once

#include <filesystem>
#include <string>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DiskBackedAudioSampleSource.h"
#include "aurelon/shared/Error.h"

namespace aurelon {

class AudioSourceError : public Error {
public:
    enum class Kind { processingFailed };

    static AudioSourceError processingFailed(std::string message) {
        return AudioSourceError(std::move(message));
    }

    Kind kind() const noexcept { return Kind::processingFailed; }
    const std::string& message() const noexcept { return message_; }

private:
    explicit AudioSourceError(std::string message)
        : Error("Processing failed: " + message), message_(std::move(message)) {}
    std::string message_;
};

// Makes disk-backed sample sources from audio files. A 16-bit mono PCM WAV file already at the
// wanted rate is mapped in place; any other file is converted block by block into a raw float file
// "aurelon-streaming-<UUID>.raw" in the temporary folder, which the source owns until cleanup().
// A failed conversion leaves no temporary file behind.
class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds
    };

    AudioSourceFactory();

    // Throws AudioSourceError.
    Result makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate,
                                AudioConverter::ResamplerQuality resamplerQuality);

private:
    static std::filesystem::path makeTemporaryURL();
    Result convertToTemporaryFile(const std::filesystem::path& url, int targetSampleRate,
                                  AudioConverter::ResamplerQuality resamplerQuality, double startTime);

    AppLogger logger_;
};

}  // namespace aurelon
