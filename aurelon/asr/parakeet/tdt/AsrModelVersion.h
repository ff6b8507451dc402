#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// The Parakeet TDT model versions the recogniser knows.
enum class AsrModelVersion { v2, v3, reprise, summit, tessel2, tessel25, wren3, wren3Clean, tdtCtc110m, tdtJa };

inline constexpr std::array<AsrModelVersion, 10> allAsrModelVersions = {
    AsrModelVersion::v2,       AsrModelVersion::v3,         AsrModelVersion::reprise,    AsrModelVersion::summit,
    AsrModelVersion::tessel2,  AsrModelVersion::tessel25,   AsrModelVersion::wren3,      AsrModelVersion::wren3Clean,
    AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa,
};

// The constants and file names of each version.
struct AsrModelVersionInfo {
    AsrModelVersionInfo() = delete;

    // "v2", "v3", ..., "tdtJa".
    static const char* caseName(AsrModelVersion version);
    static Repo repo(AsrModelVersion version);
    // "Parakeet Reprise", "Tessel-2", ...; none for the versions never named to the user.
    static std::optional<std::string> displayName(AsrModelVersion version);
    // v3 through wren3Clean.
    static bool isV3Family(AsrModelVersion version);
    static std::int64_t decoderLayers(AsrModelVersion version);
    // The blank token id, which is also the count of ordinary pieces.
    static std::int64_t blankId(AsrModelVersion version);
    static std::int64_t encoderHiddenSize(AsrModelVersion version);
    // tdtCtc110m: the preprocessor also encodes.
    static bool hasFusedEncoder(AsrModelVersion version);

    // None for the fused version; by precision for v3 only.
    static std::optional<std::string> encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision);
    static std::string decoderFileName(AsrModelVersion version);
    static std::string jointFileName(AsrModelVersion version);
    static std::string vocabularyFileName(AsrModelVersion version);
    // The compiled models that must be in the cache (the vocabulary is not among them).
    static std::set<std::string> requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
    // The precision's raw value for v3, none for the others.
    static std::optional<std::string> variant(AsrModelVersion version, ParakeetEncoderPrecision precision);
};

}  // namespace aurelon
