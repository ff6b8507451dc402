#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform::foundation {
class MappedFile;
}

namespace aurelon {

// Table files of the model pack, memory-mapped and checked against their exact size.
class LFM3AudioTables {
public:
    LFM3AudioTables() = delete;

    // The file's bytes, mapped (never read in whole). Missing file: LFM3AudioError.modelNotFound with
    // the file name; another size: LFM3AudioError.invalidModel("NAME is N bytes, expected M"); read
    // errors (std::system_error) pass unchanged.
    static std::shared_ptr<const platform::foundation::MappedFile> mapped(const std::filesystem::path& url,
                                                    std::int64_t expectedBytes);
    // `count` little-endian 32-bit floats, copied out of the mapped file.
    static std::vector<float> float32(const std::filesystem::path& url, std::int64_t count);
};

}  // namespace aurelon
