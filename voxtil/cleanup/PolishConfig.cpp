#include "voxtil/cleanup/PolishConfig.h"

#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {

namespace {

void takeText(const nlohmann::json& object, const char* key, std::string& field) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return;
    const auto& text = found->get_ref<const std::string&>();
    if (!text.empty()) field = text;
}

}  // namespace

const nlohmann::json& PolishConfig::defaultExtra() {
    static const nlohmann::json extra = {
        {"reasoning_effort", "none"},
        {"temperature", 0},
        {"max_completion_tokens", 400},
        {"service_tier", "fast"},
    };
    return extra;
}

std::filesystem::path PolishConfig::file() {
    return Settings::supportDirectory() / fileName;
}

PolishConfig PolishConfig::load() {
    return load(file());
}

PolishConfig PolishConfig::load(const std::filesystem::path& path) {
    PolishConfig config;
    std::optional<std::string> bytes;
    try {
        bytes = platform::foundation::readFileIfPresent(path);
    } catch (...) {
    }
    if (!bytes) return config;
    // Nesting deeper than any sensible file reads as malformed: "extra" is copied into every request.
    const nlohmann::json parsed = platform::foundation::parseBoundedJson(*bytes);
    if (parsed.is_discarded() || !parsed.is_object()) return config;
    takeText(parsed, "base_url", config.baseURL);
    takeText(parsed, "model", config.model);
    takeText(parsed, "api", config.api);
    // An empty object is taken as it is: the user wants no extra fields at all.
    if (const auto extra = parsed.find("extra"); extra != parsed.end() && extra->is_object()) {
        config.extra = *extra;
    }
    return config;
}

void PolishConfig::writeDefaultIfMissing() {
    writeDefaultIfMissing(file());
}

void PolishConfig::writeDefaultIfMissing(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error) || error) return;
    const nlohmann::json defaults = {
        {"base_url", defaultBaseURL},
        {"model", defaultModel},
        {"api", defaultApi},
        {"extra", defaultExtra()},
    };
    try {
        // Absent a moment ago is no promise: the write itself never replaces what stands there now.
        platform::foundation::writeFileIfAbsent(path, defaults.dump(2));
    } catch (...) {
        // No file is left behind; the next start tries again.
    }
}

}  // namespace voxtil
