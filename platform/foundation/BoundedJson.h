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

}  // namespace platform::foundation
