#include "aurelon/shared/DiskBackedAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace aurelon {

static_assert(std::endian::native == std::endian::little, "samples are stored little-endian");

std::shared_ptr<const MappedData> MappedData::map(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (!S_ISREG(info.st_mode)) {
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
    }
    std::shared_ptr<MappedData> result(new MappedData());
    result->size_ = static_cast<std::size_t>(info.st_size);
    if (result->size_ == 0) return result;

    void* address = ::mmap(nullptr, result->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address != MAP_FAILED) {
        result->data_ = static_cast<const std::uint8_t*>(address);
        result->mapped_ = true;
        return result;
    }
    // Some file systems cannot map; read the bytes instead.
    result->copy_ = std::make_unique<std::uint8_t[]>(result->size_);
    std::size_t done = 0;
    while (done < result->size_) {
        const ssize_t got =
            ::pread(fd, result->copy_.get() + done, result->size_ - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    result->size_ = done;
    result->data_ = result->copy_.get();
    return result;
}

MappedData::~MappedData() {
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedData> mappedData,
                                                         std::optional<std::filesystem::path> fileURL)
    : mappedData_(std::move(mappedData)),
      encoding_(Encoding::float32()),
      temporaryFileURL_(std::move(fileURL)),
      sampleCount_(mappedData_ ? static_cast<std::int64_t>(mappedData_->size() / 4) : 0) {}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const MappedData> mappedData, Encoding encoding,
    std::optional<std::filesystem::path> temporaryFileURL, std::int64_t sampleCount)
    : mappedData_(std::move(mappedData)),
      encoding_(encoding),
      temporaryFileURL_(std::move(temporaryFileURL)),
      sampleCount_(sampleCount) {
    // Never hand out bytes the mapping does not hold, whatever count the caller claimed.
    const std::int64_t bytes = mappedData_ ? static_cast<std::int64_t>(mappedData_->size()) : 0;
    const std::int64_t available = encoding_.kind == Encoding::Kind::pcm16
                                       ? std::max<std::int64_t>(0, bytes - encoding_.dataOffset) / 2
                                       : bytes / 4;
    sampleCount_ = std::clamp<std::int64_t>(sampleCount_, 0, available);
}

void DiskBackedAudioSampleSource::copySamples(float* into, std::int64_t offset, std::int64_t count) const {
    if (count < 1 || sampleCount_ < 1) return;
    offset = std::max<std::int64_t>(0, offset);
    if (offset >= sampleCount_) return;
    const auto n = static_cast<std::size_t>(std::min(count, sampleCount_ - offset));
    if (encoding_.kind == Encoding::Kind::float32) {
        std::memmove(into, mappedData_->data() + offset * 4, n * sizeof(float));
        return;
    }
    // The data chunk may start at an odd offset, so samples are read byte-wise, not as int16_t*.
    const std::uint8_t* from = mappedData_->data() + encoding_.dataOffset + offset * 2;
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
