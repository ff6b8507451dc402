#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::foundation {

// Deeper nesting than any file of ours holds; a value nested deeper is refused before it is built,
// since copying, printing or walking one recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses JSON read from outside (model metadata, settings, hub listings). Gives a discarded value
// (is_discarded()) for malformed text and for arrays or objects nested deeper than `maxDepth`.
nlohmann::json parseBoundedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// The same for readers whose callers expect the parser's own error: malformed text throws
// nlohmann::json::parse_error as the parser words it, and nesting deeper than `maxDepth` throws a
// parse_error saying so, before anything is built.
nlohmann::json parseBoundedJsonOrThrow(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Whether no array or object in `text` is nested deeper than `maxDepth` (a scan that builds nothing),
// for readers that keep the parser's own errors for malformed text.
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace platform::foundation
