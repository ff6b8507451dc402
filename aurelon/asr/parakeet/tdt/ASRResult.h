#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/RescoringResult.h"
#include "aurelon/shared/ASRPerformanceMetrics.h"

namespace aurelon {

// One emitted token with its time in the transcribed audio.
struct TokenTiming {
    // The piece text; a word-initial piece begins with a space (or "▁" where a producer keeps the
    // piece as stored).
    std::string token;
    int tokenId = 0;
    double startTime = 0;  // seconds
    double endTime = 0;
    float confidence = 0;

    TokenTiming() = default;
    TokenTiming(std::string token, int tokenId, double startTime, double endTime, float confidence)
        : token(std::move(token)), tokenId(tokenId), startTime(startTime), endTime(endTime),
          confidence(confidence) {}
    bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    WordTiming() = default;
    WordTiming(std::string word, double startTime, double endTime)
        : word(std::move(word)), startTime(startTime), endTime(endTime) {}
    bool operator==(const WordTiming&) const = default;
};

// The transcript a recogniser returns.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio transcribed
    double processingTime = 0;  // seconds of wall time
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<RescoringResult>> ctcReplacements;

    ASRResult() = default;
    ASRResult(std::string text, float confidence, double duration, double processingTime,
              std::optional<std::vector<TokenTiming>> tokenTimings = std::nullopt,
              std::optional<ASRPerformanceMetrics> performanceMetrics = std::nullopt,
              std::optional<std::vector<std::string>> ctcDetectedTerms = std::nullopt,
              std::optional<std::vector<std::string>> ctcAppliedTerms = std::nullopt,
              std::optional<std::vector<RescoringResult>> ctcReplacements = std::nullopt)
        : text(std::move(text)), confidence(confidence), duration(duration), processingTime(processingTime),
          tokenTimings(std::move(tokenTimings)), performanceMetrics(std::move(performanceMetrics)),
          ctcDetectedTerms(std::move(ctcDetectedTerms)), ctcAppliedTerms(std::move(ctcAppliedTerms)),
          ctcReplacements(std::move(ctcReplacements)) {}

    // duration / processingTime in single precision; no guard against a zero processing time.
    float rtfx() const;

    // A copy with the text and the three vocabulary fields replaced (absent lists stay absent).
    ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied,
                            std::optional<std::vector<RescoringResult>> replacements) const;

    bool operator==(const ASRResult&) const = default;
};

// Groups token timings into words: a piece beginning with "▁" or a space opens a word, any other
// piece continues it; empty, "<blank>" and "<pad>" pieces are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

// JSON with the field names as keys, written in field order. Reading requires every non-optional
// key and throws nlohmann::json::exception otherwise; absent optionals are left out and read back
// as absent.
void to_json(nlohmann::json& json, const TokenTiming& timing);
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing);
void from_json(const nlohmann::json& json, TokenTiming& timing);
void from_json(const nlohmann::ordered_json& json, TokenTiming& timing);
void to_json(nlohmann::json& json, const WordTiming& timing);
void to_json(nlohmann::ordered_json& json, const WordTiming& timing);
void from_json(const nlohmann::json& json, WordTiming& timing);
void from_json(const nlohmann::ordered_json& json, WordTiming& timing);
void to_json(nlohmann::json& json, const ASRResult& result);
void to_json(nlohmann::ordered_json& json, const ASRResult& result);
void from_json(const nlohmann::json& json, ASRResult& result);
void from_json(const nlohmann::ordered_json& json, ASRResult& result);

}  // namespace aurelon
