#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

// The value of a JSON whole number from `low` to `high`; nothing for one outside them, a fraction or
// another type. The parser keeps a whole number above the signed 64-bit range as unsigned, which a
// plain read as a signed (or narrower) integer wraps round: 18446744073709551615 would be -1.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value,
                                        std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                                        std::int64_t high = std::numeric_limits<std::int64_t>::max());

}  // namespace platform::foundation
