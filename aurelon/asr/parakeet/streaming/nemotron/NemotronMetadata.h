#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace aurelon::nemotron_metadata {

// Reading and checking the numbers of a Nemotron model's "metadata.json", shared by the English and
// the multilingual configurations.

// The parsed document. A read error or a JSON syntax error is passed on (nesting deeper than
// platform::foundation::kMaxJsonDepth is a syntax error too); a document that is not an object is
// ASRError::processingFailed(`notAnObject`).
nlohmann::json readObject(const std::filesystem::path& file, const std::string& notAnObject);

// A JSON number with a whole value that a signed 64-bit integer holds (8000.0 counts); nothing for
// anything else (fractions, text, booleans, numbers out of range).
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);
// The key's whole number, or the fallback when the key is missing or holds anything else.
std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t fallback);
// The key's list of whole numbers, or the fallback when the key is missing, is not a list or holds
// anything but whole numbers.
std::vector<std::int64_t> shapeOr(const nlohmann::json& object, const char* key,
                                  std::vector<std::int64_t> fallback);

// a * b and a + b, clamped to the 64-bit range instead of overflowing.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b);
std::int64_t saturatingSum(std::int64_t a, std::int64_t b);

// No array a streaming recogniser makes from these numbers holds more elements.
inline constexpr std::int64_t maxArrayElements = std::int64_t{1} << 28;

// A shape as messages print it: "[1, 128, 121]".
std::string shapeText(const std::vector<std::int64_t>& shape);

// ASRError::processingFailed("Invalid metadata.json: <key> <problem>").
[[noreturn]] void invalid(const std::string& key, const std::string& problem);

// The element count of a shape whose dimensions are all positive, or nothing when it passes `limit`.
std::optional<std::int64_t> boundedCount(const std::vector<std::int64_t>& shape, std::int64_t limit);

// The chunk geometry a streaming recogniser runs: a positive chunk whose samples fit in 32 bits (the
// mel engine counts in int), a non-negative pre-encode cache, totalMelFrames at least that and at
// least 1, and positive mel bands whose arrays stay within maxArrayElements.
void checkChunkGeometry(std::int64_t chunkMelFrames, std::int64_t preEncodeCache, std::int64_t totalMelFrames,
                        std::int64_t melFeatures);
// Rank-4 encoder caches and a decoder state with positive dimensions, each within maxArrayElements.
void checkCachesAndDecoder(const std::vector<std::int64_t>& cacheChannelShape,
                           const std::vector<std::int64_t>& cacheTimeShape, std::int64_t decoderLayers,
                           std::int64_t decoderHidden);

}  // namespace aurelon::nemotron_metadata
