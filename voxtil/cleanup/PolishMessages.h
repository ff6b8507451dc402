#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "voxtil/cleanup/PolishConfig.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {

// What the cloud polish sends and how it reads the answers: the built-in prompts, the request
// bodies of the chat-completions and responses interfaces, the reply text and its plausibility
// check. Pure functions, shared by the polish client and the diagnostic modes.
class PolishMessages {
public:
    // The built-in prompt of a level. The custom level appends the user's lines from "style.txt" in
    // `supportDirectory` (lines starting with "#" and empty lines are left out).
    static std::string instructions(PolishLevel level, const std::filesystem::path& supportDirectory);
    static std::string instructions(PolishLevel level);
    // The prompt with the names hint for `terms` (the first 40), or as it is without terms.
    static std::string withNames(std::string instructions, const std::vector<std::string>& terms);

    // "<dictation>" + piece + "</dictation>".
    static std::string wrapped(std::string_view piece);
    // The body for the configured interface ("responses", else chat completions), with the extra
    // fields of the settings merged in; "service_tier" is left out when `withoutServiceTier`.
    static nlohmann::json body(const PolishConfig& config, const std::string& instructions,
                               std::string_view piece, bool withoutServiceTier);
    // "/responses" or "/chat/completions".
    static std::string path(const PolishConfig& config);

    // The reply's text: the first choice's message content, else "output_text", else the joined
    // text parts of "output"; nothing when the reply has none of them.
    static std::optional<std::string> outputText(const nlohmann::json& reply);
    // The reply trimmed and without dictation tags, if it is not much longer than the input and at
    // least `minimumKept` of its words come from the input.
    static std::optional<std::string> validated(const std::string& reply, const std::string& input,
                                                double minimumKept);
    // 0.6 for grammar, 0.45 for clean and custom.
    static double minimumKept(PolishLevel level);

    static constexpr std::size_t maximumNames = 40;

private:
    PolishMessages() = delete;
};

}  // namespace voxtil
