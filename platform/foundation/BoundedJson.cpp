/*
 * Guards JSON reading in two places: a byte scan measures nesting before the parser runs, and
 * integers are range-checked before they are narrowed. Both parse functions share the scan and
 * differ only in how they report a refusal.
 */
#include "platform/foundation/BoundedJson.h"

#include <string>

#include <nlohmann/json.hpp>

namespace platform::foundation {

std::optional<std::int64_t> jsonInteger(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        // A negative `high` is tested first because its cast would become a huge unsigned number:
        // with 5 and a `high` of -1 the comparison alone would let 5 through.
        if (high < 0 || whole > static_cast<std::uint64_t>(high)) return std::nullopt;
        if (low > 0 && whole < static_cast<std::uint64_t>(low)) return std::nullopt;
        return static_cast<std::int64_t>(whole);
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto whole = value.get<std::int64_t>();
    if (whole < low || whole > high) return std::nullopt;
    return whole;
}

bool jsonDepthWithin(std::string_view text, std::size_t maxDepth) {
    // One pass over the bytes, skipping strings, finds the deepest nesting without building anything.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so the quote in \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned, so a stray closing bracket at depth 0 must not lower it.
            --depth;
        }
    }
    // Unbalanced text also gets here; finding it malformed is left to the parser.
    return true;
}

nlohmann::json parseBoundedJson(std::string_view text, std::size_t maxDepth) {
    if (!jsonDepthWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json parseBoundedJsonOrThrow(std::string_view text, std::size_t maxDepth) {
    if (!jsonDepthWithin(text, maxDepth))
        throw nlohmann::json::parse_error::create(
            101, 0, "JSON nested deeper than " + std::to_string(maxDepth) + " levels", nullptr);
    return nlohmann::json::parse(text);
}

}  // namespace platform::foundation
