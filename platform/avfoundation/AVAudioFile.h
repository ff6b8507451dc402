#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace platform::avfoundation {

// An audio file read or written block by block, over libsndfile (WAV, AIFF, FLAC, Ogg Vorbis/Opus
// and MPEG audio as the system's libsndfile knows them). Reading delivers the processing format:
// non-interleaved 32-bit float at the file's rate and channel count. Errors are AVError.
// The sample rates an audio file may declare to be read.
inline constexpr int kMinFileSampleRate = 1000;
inline constexpr int kMaxFileSampleRate = 768000;
// The most audio one file may become when converted for processing: 24 hours at the target rate.
// A header may claim any length; the claim is checked before a single frame is decoded.
inline constexpr std::int64_t kMaxConvertedSeconds = 24 * 3600;

class AVAudioFile {
public:
    enum class FileType { wav, aiff, flac, oggVorbis, oggOpus, mp3 };
    enum class SampleFormat { int16, int24, int32, float32, float64, compressed };

    // Throws AVError (fileOpenFailed, invalidFormat).
    static std::unique_ptr<AVAudioFile> forReading(const std::filesystem::path& path);
    // Creates or truncates the file. `sampleFormat` must suit the type (compressed for Ogg and MP3).
    static std::unique_ptr<AVAudioFile> forWriting(const std::filesystem::path& path, FileType type,
                                                   SampleFormat sampleFormat, double sampleRate,
                                                   std::uint32_t channelCount);
    ~AVAudioFile();
    AVAudioFile(const AVAudioFile&) = delete;
    AVAudioFile& operator=(const AVAudioFile&) = delete;

    const std::filesystem::path& url() const { return path_; }
    // The stored sample format where the file has one (integer or float PCM), otherwise the
    // processing format.
    const AVAudioFormat& fileFormat() const { return fileFormat_; }
    const AVAudioFormat& processingFormat() const { return processingFormat_; }
    // Frames in the file as its header states them (an estimate for some compressed formats).
    std::int64_t length() const { return length_; }
    // Frames the file gives once converted to `targetRate` (length × target / file rate, rounded
    // up). Throws AVError invalidFormat when that is more than kMaxConvertedSeconds of audio.
    std::int64_t convertedLength(double targetRate) const;
    std::int64_t framePosition() const { return framePosition_; }
    void setFramePosition(std::int64_t position);

    // Reads up to min(frameCount, capacity, length - position) frames into `buffer` (processing
    // format) and sets its frame length. At or past the end it reads 0 frames without error. A read
    // that yields nothing before the stated end throws AVError readFailed.
    void read(AVAudioPCMBuffer& buffer, std::uint32_t frameCount);
    void read(AVAudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

    // Appends the buffer's frames (processing format). Throws AVError writeFailed.
    void write(const AVAudioPCMBuffer& buffer);
    // Flushes and closes; later calls fail. Throws AVError writeFailed when the close fails.
    void close();

private:
    struct Handle;
    AVAudioFile(std::filesystem::path path, std::unique_ptr<Handle> handle, AVAudioFormat fileFormat,
                AVAudioFormat processingFormat, std::int64_t length, bool writing);

    std::filesystem::path path_;
    std::unique_ptr<Handle> handle_;
    AVAudioFormat fileFormat_;
    AVAudioFormat processingFormat_;
    std::int64_t length_;
    std::int64_t framePosition_ = 0;
    bool writing_;
    std::vector<float> interleaved_;  // scratch for multi-channel reads and writes
};

}  // namespace platform::avfoundation
