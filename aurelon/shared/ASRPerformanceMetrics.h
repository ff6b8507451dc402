#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace aurelon {

// Timings and resource figures attached to a recognition result.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;    // seconds
    double encoderTime = 0;         // seconds
    double decoderTime = 0;         // seconds
    double totalProcessingTime = 0; // seconds
    float rtfx = 0;                 // multiple of real time
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent, when known

    bool operator==(const ASRPerformanceMetrics&) const = default;

    // Eight lines, no trailing line break.
    std::string summary() const;
};

// JSON coding with the field names as keys; "gpuUtilization" is written only when present.
// Decoding throws nlohmann::json::exception when a required key is missing or mistyped.
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);
// The same from an object that keeps its keys in order (as a result's JSON is read).
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics);

}  // namespace aurelon
