#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreml/mil/Program.h"

namespace platform::coreml::mil {

// Element types of blobs in weights/weight.bin, by their code in the blob's metadata record.
enum class BlobDataType : std::uint32_t {
    float16 = 1,
    float32 = 2,
    uint8 = 3,
    int8 = 4,
    bfloat16 = 5,
    int16 = 6,
    uint16 = 7,
    int4 = 8,
    uint1 = 9,
    uint2 = 10,
    uint4 = 11,
    uint3 = 12,
    uint6 = 13,
    int32 = 14,
    uint32 = 15,
    float8E4M3FN = 16,
    float8E5M2 = 17,
};

// Bits per element of a blob type, 0 for an unknown code.
int blobBits(std::uint32_t code);
// The blob type that stores constants of an element type; nothing for types no blob holds (bool,
// 64-bit numbers, strings, complex values).
std::optional<BlobDataType> blobDataTypeFor(DType type);

// A weight blob file (storage version 2) mapped read-only. Every blob access checks the metadata
// record's sentinel and that the data lies inside the file, so a damaged file is an error, never a
// read past the mapping.
class WeightFile {
public:
    struct Blob {
        BlobDataType type;
        const std::uint8_t* data;
        std::uint64_t size;
    };

    // Maps the file and checks its header. Throws MLModelError (io for a missing or unreadable file,
    // parameters for a malformed one).
    static std::shared_ptr<WeightFile> open(const std::filesystem::path& path);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    // The blob whose metadata record starts at `offset` (the offset a BLOBFILE constant names).
    Blob blob(std::uint64_t offset) const;
    // Tells the kernel the pages of a blob are no longer needed, so weights converted at load do not
    // stay resident twice.
    void release(const Blob& blob) const;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::uint32_t blobCount() const { return count_; }
    // Identity of the file on disk (device, inode, size, modification time) for the weight cache.
    const std::string& identity() const { return identity_; }

private:
    WeightFile() = default;

    std::filesystem::path path_;
    const std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint32_t count_ = 0;
    std::string identity_;
};

}  // namespace platform::coreml::mil
