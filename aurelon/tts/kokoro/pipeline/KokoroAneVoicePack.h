#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// A Kokoro voice: 510 style rows of 256 floats, row r being the style for a phoneme string of r + 1
// Unicode scalars (values 0 to 127 the timbre, 128 to 255 the prosodic style). A pack always holds
// exactly 510 × 256 finite values; it is immutable and copies share it.
class KokoroAneVoicePack {
public:
    // The two halves of one style row.
    struct Style {
        std::vector<float> styleS;       // prosodic style: row values 128 to 255
        std::vector<float> styleTimbre;  // timbre style: row values 0 to 127
    };

    // Throws invalidVoicePack unless `storage` holds exactly 130,560 values, all finite.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // The binary voice file: 130,560 little-endian floats, row after row, no header. A missing file
    // is voicePackMissing; a size that is not a whole number of floats, or not 130,560 of them, is
    // invalidVoicePack; read errors pass through.
    static KokoroAneVoicePack load(const std::filesystem::path& url);

    // The JSON form: an object whose keys "1" to "510" each hold row key − 1 as 256 numbers; other
    // keys are ignored. Parse errors pass through (nesting past the JSON depth limit included); a top
    // level other than an object, or the first row absent, not 256 numbers or beyond float range, is
    // invalidVoicePack.
    static KokoroAneVoicePack loadFromJSON(std::string_view bytes);

    // The bytes of the binary voice file for this pack (522,240 bytes).
    std::string binaryData() const;

    // The style row for a phoneme string of `tokenCount` scalars: row tokenCount − 1, kept within 0
    // to 509.
    Style slice(std::int64_t tokenCount) const;

    const std::vector<float>& storage() const { return *storage_; }

private:
    std::shared_ptr<const std::vector<float>> storage_;
};

}  // namespace aurelon
