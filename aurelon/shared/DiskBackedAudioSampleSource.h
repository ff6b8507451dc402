#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "aurelon/shared/AudioSampleSource.h"
#include "platform/foundation/MappedFile.h"

namespace aurelon {

// A sample source over a memory-mapped file: 16-bit PCM samples inside a WAV file, or raw
// little-endian 32-bit floats in a temporary file that the source owns until cleanup(). Copies share
// the mapping (and the temporary file); samples become floats only when a window is copied.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    struct Encoding {
        enum class Kind { pcm16, float32 };
        Kind kind = Kind::float32;
        std::int64_t dataOffset = 0;  // pcm16 only: byte offset of sample 0

        static Encoding pcm16(std::int64_t dataOffset) { return {Kind::pcm16, dataOffset}; }
        static Encoding float32() { return {Kind::float32, 0}; }
        bool operator==(const Encoding&) const = default;
    };

    // Raw float bytes; `fileURL` names the temporary file the source owns (deleted by cleanup()).
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::foundation::MappedFile> mappedData,
                                std::optional<std::filesystem::path> fileURL);
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::foundation::MappedFile> mappedData, Encoding encoding,
                                std::optional<std::filesystem::path> temporaryFileURL,
                                std::int64_t sampleCount);

    const std::shared_ptr<const platform::foundation::MappedFile>& mappedData() const { return mappedData_; }
    const Encoding& encoding() const { return encoding_; }
    const std::optional<std::filesystem::path>& temporaryFileURL() const { return temporaryFileURL_; }

    std::int64_t sampleCount() const override { return sampleCount_; }
    // pcm16 samples are delivered as value / 32768.
    void copySamples(float* into, std::int64_t offset, std::int64_t count) const override;

    // Deletes the owned temporary file, if any; a file already gone is not an error. The mapping
    // stays readable until the last copy of the source goes away.
    void cleanup() const;

private:
    std::shared_ptr<const platform::foundation::MappedFile> mappedData_;
    Encoding encoding_;
    std::optional<std::filesystem::path> temporaryFileURL_;
    std::int64_t sampleCount_;
};

}  // namespace aurelon
