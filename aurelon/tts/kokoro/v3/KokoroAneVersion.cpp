/*
 * Converts the version enum to and from its two names; unknown text gives nullopt, so callers must
 * handle that case.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneVersion.h"

namespace aurelon {

std::optional<KokoroAneVersion> KokoroAneVersion::fromRawValue(std::string_view rawValue) {
    if (rawValue == "legacy") return KokoroAneVersion(legacy);
    if (rawValue == "v3") return KokoroAneVersion(v3);
    return std::nullopt;
}

std::string_view KokoroAneVersion::rawValue() const {
    return value_ == legacy ? "legacy" : "v3";
}

}  // namespace aurelon
