#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace platform::foundation {

// The bytes of a whole file, memory-mapped read-only (read into memory only where mapping fails).
// Mapped pages belong to the page cache, not to the process's anonymous memory.
class MappedFile {
public:
    // Throws std::system_error when the file cannot be opened or read, or is not a regular file.
    static std::shared_ptr<const MappedFile> map(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    bool isMapped() const { return mapped_; }

private:
    MappedFile() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::unique_ptr<std::uint8_t[]> copy_;
};

}  // namespace platform::foundation
