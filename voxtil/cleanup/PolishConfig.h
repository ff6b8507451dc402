#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace voxtil {

// Which OpenAI-compatible service the cloud polish talks to, set by the user in "polish.json" in
// the support folder:
//   {"api": "chat", "base_url": "https://...", "extra": {...}, "model": "..."}
// Every field that is missing, empty or of the wrong type keeps its default; an unreadable or
// malformed file gives all defaults. The file is read whole at every load, so an edit takes effect
// at the next reload.
struct PolishConfig {
    static constexpr const char* defaultBaseURL = "https://api.openai.com/v1";
    static constexpr const char* defaultModel = "gpt-6-luna";
    static constexpr const char* defaultApi = "chat";
    static constexpr const char* fileName = "polish.json";

    // Root address of the provider's interface; request paths are appended to it as they are.
    std::string baseURL = defaultBaseURL;
    // Model identifier sent with every request.
    std::string model = defaultModel;
    // "responses" for the responses interface; anything else means chat completions.
    std::string api = defaultApi;
    // Fields set in every request body, replacing fields of the same name; a JSON object.
    nlohmann::json extra = defaultExtra();

    // No reasoning, temperature 0, at most 400 completion tokens, the provider's fast tier.
    static const nlohmann::json& defaultExtra();

    // "polish.json" in the support folder.
    static std::filesystem::path file();
    static PolishConfig load();
    static PolishConfig load(const std::filesystem::path& file);
    // Writes the default settings, pretty-printed with sorted keys, when no file exists; an
    // existing file is never touched, and a failed write is left for the next start.
    static void writeDefaultIfMissing();
    static void writeDefaultIfMissing(const std::filesystem::path& file);

    bool operator==(const PolishConfig&) const = default;
};

}  // namespace voxtil
