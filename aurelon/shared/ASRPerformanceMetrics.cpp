#include "aurelon/shared/ASRPerformanceMetrics.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace aurelon {
namespace {

std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:";
    text += "\n- Preprocessor: " + formatted("%.3f", preprocessorTime) + "s";
    text += "\n- Encoder: " + formatted("%.3f", encoderTime) + "s";
    text += "\n- Decoder: " + formatted("%.3f", decoderTime) + "s";
    text += "\n- Total: " + formatted("%.3f", totalProcessingTime) + "s";
    text += "\n- RTFx: " + formatted("%.1f", rtfx) + "x real-time";
    text += "\n- Peak Memory: " + formatted("%.1f", peakMemoryMB) + " MB";
    text += "\n- GPU Utilization: " + (gpuUtilization ? formatted("%.1f%%", *gpuUtilization) : std::string("N/A"));
    return text;
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& m) {
    json = nlohmann::json{{"preprocessorTime", m.preprocessorTime},
                          {"encoderTime", m.encoderTime},
                          {"decoderTime", m.decoderTime},
                          {"totalProcessingTime", m.totalProcessingTime},
                          {"rtfx", m.rtfx},
                          {"peakMemoryMB", m.peakMemoryMB}};
    if (m.gpuUtilization) json["gpuUtilization"] = *m.gpuUtilization;
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& m) {
    // at() throws for missing keys; get<> throws for values of another type.
    m.preprocessorTime = json.at("preprocessorTime").get<double>();
    m.encoderTime = json.at("encoderTime").get<double>();
    m.decoderTime = json.at("decoderTime").get<double>();
    m.totalProcessingTime = json.at("totalProcessingTime").get<double>();
    m.rtfx = json.at("rtfx").get<float>();
    m.peakMemoryMB = json.at("peakMemoryMB").get<float>();
    m.gpuUtilization.reset();
    if (auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null()) m.gpuUtilization = it->get<float>();
}

}  // namespace aurelon
