/*
 * Serves float samples out of a mapped file, converting only the window a caller asks for. Both
 * constructors settle a sample count that fits the mapping, and copySamples relies on that count
 * for its bounds instead of looking at the file size again. Deleting the temporary file is a
 * separate, explicit step.
 */
#include "aurelon/shared/DiskBackedAudioSampleSource.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace aurelon {

static_assert(std::endian::native == std::endian::little, "samples are stored little-endian");

// The count is read from the member, since the parameter has already been moved from; this depends
// on mappedData_ being declared before sampleCount_. Trailing bytes short of a whole float are
// dropped.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::foundation::MappedFile> mappedData,
                                                         std::optional<std::filesystem::path> fileURL)
    : mappedData_(std::move(mappedData)),
      encoding_(Encoding::float32()),
      temporaryFileURL_(std::move(fileURL)),
      sampleCount_(mappedData_ ? static_cast<std::int64_t>(mappedData_->size() / 4) : 0) {}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const platform::foundation::MappedFile> mappedData, Encoding encoding,
    std::optional<std::filesystem::path> temporaryFileURL, std::int64_t sampleCount)
    : mappedData_(std::move(mappedData)),
      encoding_(encoding),
      temporaryFileURL_(std::move(temporaryFileURL)),
      sampleCount_(sampleCount) {
    // Never hand out bytes the mapping does not hold, whatever count the caller claimed.
    const std::int64_t bytes = mappedData_ ? static_cast<std::int64_t>(mappedData_->size()) : 0;
    // With 1045 bytes and data at offset 44, 1001 bytes remain, which gives 500 samples and one
    // unused byte. An offset past the end gives 0.
    const std::int64_t available = encoding_.kind == Encoding::Kind::pcm16
                                       ? std::max<std::int64_t>(0, bytes - encoding_.dataOffset) / 2
                                       : bytes / 4;
    sampleCount_ = std::clamp<std::int64_t>(sampleCount_, 0, available);
}

void DiskBackedAudioSampleSource::copySamples(float* into, std::int64_t offset, std::int64_t count) const {
    // A null mapping has count 0, so this return also keeps the code below from dereferencing it.
    if (count < 1 || sampleCount_ < 1) return;
    offset = std::max<std::int64_t>(0, offset);
    if (offset >= sampleCount_) return;
    // Subtracting from the count avoids the overflow that offset + count could hit. Past the last
    // sample, `into` is left untouched.
    const auto n = static_cast<std::size_t>(std::min(count, sampleCount_ - offset));
    if (encoding_.kind == Encoding::Kind::float32) {
        std::memmove(into, mappedData_->data() + offset * 4, n * sizeof(float));
        return;
    }
    // The data chunk may start at an odd offset, so samples are read byte-wise, not as int16_t*.
    const std::uint8_t* from = mappedData_->data() + encoding_.dataOffset + offset * 2;
    // -32768 becomes exactly -1.0, while 32767 stays just below 1.0.
    constexpr float kScale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t value;
        std::memcpy(&value, from + 2 * i, sizeof value);
        into[i] = static_cast<float>(value) * kScale;
    }
}

void DiskBackedAudioSampleSource::cleanup() const {
    if (!temporaryFileURL_) return;
    std::error_code ignored;
    std::filesystem::remove(*temporaryFileURL_, ignored);
}

}  // namespace aurelon
