#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// A loaded voice style: the tensor that conditions the text encoder and the vector estimator
// ("style_ttl", [1, 50, 256]) and the one that conditions the duration predictor ("style_dp",
// [1, 8, 16]), flattened row-major.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads a voice-style file: {"style_ttl": {"data": [[[...]]], "dims": [...], "type": "..."},
    // "style_dp": {...}}. Throws Supertonic3Error::voiceStyleLoadFailed for a file that cannot be read or
    // decoded, voiceStyleShapeMismatch for dims other than [1, 50, 256] and [1, 8, 16]. The name is the
    // file name without its extension.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
    // The same from the file's text; `path` names it in errors and gives the name.
    static Supertonic3VoiceStyle decode(std::string_view json, const std::filesystem::path& path);
};

}  // namespace aurelon
