/*
 * Maps a weight file read-only and hands out pointers into the mapping. Opening checks the file
 * kind, the header length and the storage version; each blob lookup then checks its own record
 * before a pointer is formed. Blobs own nothing, so their data is valid only while the WeightFile
 * that made them lives. Releasing a blob gives back memory but leaves the mapping in place.
 */
#include "platform/coreml/mil/WeightFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/coreml/MLModelError.h"

namespace platform::coreml::mil {

namespace {

constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kRecordSize = 64;

// Assembles the value byte by byte, lowest first, so neither the alignment of `p` nor the host's
// byte order matters. The inner cast widens each byte to T before shifting: a 64-bit field shifts
// by up to 56, which a plain int could not hold.
template <class T>
T readLE(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return value;
}

[[noreturn]] void malformed(const std::filesystem::path& path, const std::string& message) {
    throw MLModelError(MLModelError::Code::parameters, "weight file " + path.string() + ": " + message);
}

}  // namespace

// The enum has a fixed underlying type, so casting any code from a file is well defined. An
// unlisted one matches no case and falls out to 0, which blob() treats as unknown.
int blobBits(std::uint32_t code) {
    switch (static_cast<BlobDataType>(code)) {
        case BlobDataType::float16:
        case BlobDataType::bfloat16:
        case BlobDataType::int16:
        case BlobDataType::uint16:
            return 16;
        case BlobDataType::float32:
        case BlobDataType::int32:
        case BlobDataType::uint32:
            return 32;
        case BlobDataType::uint8:
        case BlobDataType::int8:
        case BlobDataType::float8E4M3FN:
        case BlobDataType::float8E5M2:
            return 8;
        case BlobDataType::int4:
        case BlobDataType::uint4:
            return 4;
        case BlobDataType::uint1:
            return 1;
        case BlobDataType::uint2:
            return 2;
        case BlobDataType::uint3:
            return 3;
        case BlobDataType::uint6:
            return 6;
    }
    return 0;
}

std::optional<BlobDataType> blobDataTypeFor(DType type) {
    switch (type) {
        case DType::fp16:
            return BlobDataType::float16;
        case DType::fp32:
            return BlobDataType::float32;
        case DType::bf16:
            return BlobDataType::bfloat16;
        case DType::uint8:
            return BlobDataType::uint8;
        case DType::int8:
            return BlobDataType::int8;
        case DType::int16:
            return BlobDataType::int16;
        case DType::uint16:
            return BlobDataType::uint16;
        case DType::int32:
            return BlobDataType::int32;
        case DType::uint32:
            return BlobDataType::uint32;
        case DType::int4:
            return BlobDataType::int4;
        case DType::uint1:
            return BlobDataType::uint1;
        case DType::uint2:
            return BlobDataType::uint2;
        case DType::uint3:
            return BlobDataType::uint3;
        case DType::uint4:
            return BlobDataType::uint4;
        case DType::uint6:
            return BlobDataType::uint6;
        case DType::fp8e4m3:
            return BlobDataType::float8E4M3FN;
        case DType::fp8e5m2:
            return BlobDataType::float8E5M2;
        default:
            return std::nullopt;
    }
}

std::shared_ptr<WeightFile> WeightFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK a FIFO named as the weight file would hold the load in open() until some
    // writer came; the type check below refuses it instead. The file is only mapped, never read, so
    // the flag changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw MLModelError(MLModelError::Code::io,
                           "cannot open weight file " + path.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw MLModelError(MLModelError::Code::io, "weight file " + path.string() + " is not a regular file");
    }
    // The constructor is private, so std::make_shared could not reach it. From here on a throw
    // destroys the object, and the destructor unmaps only if `base_` has been set.
    std::shared_ptr<WeightFile> file(new WeightFile());
    file->path_ = path;
    file->size_ = static_cast<std::uint64_t>(info.st_size);
    // Replacing or rewriting the file normally changes at least one of these fields.
    file->identity_ = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                      std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec);
    // Checked before mapping: an empty file cannot be mapped, and the count and version are read
    // from the first eight bytes.
    if (file->size_ < kHeaderSize) {
        ::close(fd);
        malformed(path, "truncated header (" + std::to_string(file->size_) + " bytes)");
    }
    // The mapping outlives the descriptor, so closing it at once is fine on success and failure
    // alike.
    void* mapping = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        throw MLModelError(MLModelError::Code::io,
                           "cannot map weight file " + path.string() + ": " + std::strerror(errno));
    }
    // Stored before the version check, so that a refused version still unmaps through the
    // destructor.
    file->base_ = static_cast<const std::uint8_t*>(mapping);
    file->count_ = readLE<std::uint32_t>(file->base_);
    const auto version = readLE<std::uint32_t>(file->base_ + 4);
    if (version != 2) malformed(path, "unsupported storage version " + std::to_string(version));
    return file;
}

WeightFile::~WeightFile() {
    if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), size_);
}

WeightFile::Blob WeightFile::blob(std::uint64_t offset) const {
    const std::string where = "blob at offset " + std::to_string(offset);
    // The order matters: `size_ - offset` is unsigned and is evaluated only once offset is known
    // not to exceed size_. With a 224-byte file and offset 192, 32 bytes remain, fewer than the 64
    // of a record.
    if (offset < kHeaderSize || offset > size_ || size_ - offset < kRecordSize) {
        malformed(path_, where + " lies outside the file of " + std::to_string(size_) + " bytes");
    }
    const std::uint8_t* record = base_ + offset;
    const auto sentinel = readLE<std::uint32_t>(record);
    if (sentinel != kSentinel) malformed(path_, where + " has no blob sentinel");
    const auto code = readLE<std::uint32_t>(record + 4);
    const auto size = readLE<std::uint64_t>(record + 8);
    const auto dataOffset = readLE<std::uint64_t>(record + 16);
    if (blobBits(code) == 0) malformed(path_, where + " has unknown data type " + std::to_string(code));
    // Compared by subtraction because `dataOffset + size` could wrap: 128 plus a size of 2^64 - 1
    // gives 127, which would look in range. The data offset counts from the start of the file, not
    // from the record.
    if (dataOffset > size_ || size > size_ - dataOffset) {
        malformed(path_, where + " has data (" + std::to_string(size) + " bytes at " +
                             std::to_string(dataOffset) + ") past the end of the file");
    }
    return Blob{static_cast<BlobDataType>(code), base_ + dataOffset, size};
}

void WeightFile::release(const Blob& blob) const {
    // Only whole pages inside the blob; neighbours may still be needed.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Begin rounds up and end rounds down. With 4096-byte pages, a blob at address 5000 of 10000
    // bytes covers 5000 to 15000 and gives up 8192 to 12288, one page. A blob holding no whole
    // page ends with end <= begin and is left alone. Released pages stay mapped, and a later read
    // brings them in from the file again.
    auto begin = reinterpret_cast<std::uintptr_t>(blob.data);
    auto end = begin + blob.size;
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace platform::coreml::mil
