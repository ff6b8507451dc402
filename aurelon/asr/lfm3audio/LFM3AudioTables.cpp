/*
 * Maps a model table and checks its byte size before handing out the mapping itself or a float
 * copy of it. float32 goes through mapped, so both entry points apply the same existence and size
 * checks.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioTables.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/foundation/MappedFile.h"

namespace aurelon {

static_assert(std::endian::native == std::endian::little, "tables are stored little-endian");

std::shared_ptr<const platform::foundation::MappedFile> LFM3AudioTables::mapped(const std::filesystem::path& url,
                                                          std::int64_t expectedBytes) {
    const std::string name = url.filename().string();
    std::error_code error;
    if (!std::filesystem::exists(url, error)) throw LFM3AudioError::modelNotFound(name);
    auto data = platform::foundation::MappedFile::map(url);
    // A negative expectation would become a huge unsigned number in the cast, so it is refused by
    // its own test.
    if (static_cast<std::uint64_t>(data->size()) != static_cast<std::uint64_t>(expectedBytes) ||
        expectedBytes < 0) {
        throw LFM3AudioError::invalidModel(name + " is " + std::to_string(data->size()) +
                                           " bytes, expected " + std::to_string(expectedBytes));
    }
    return data;
}

std::vector<float> LFM3AudioTables::float32(const std::filesystem::path& url, std::int64_t count) {
    // Keeps count * 4 below from overflowing.
    if (count < 0 || count > std::numeric_limits<std::int64_t>::max() / 4)
        throw LFM3AudioError::invalidModel(url.filename().string() + " shape");
    const auto data = mapped(url, count * 4);
    std::vector<float> values(static_cast<std::size_t>(count));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (count > 0) std::memcpy(values.data(), data->data(), static_cast<std::size_t>(count) * sizeof(float));
    return values;
}

}  // namespace aurelon
