/*
 * Renders recognition timings as a readable text block and codes them to and from JSON. Both
 * decoding overloads pass through one template, so plain and key-ordered objects follow the same
 * rules. The GPU figure is the one optional value: when it is absent, the text shows N/A and the
 * JSON leaves its key out.
 */
#include "aurelon/shared/ASRPerformanceMetrics.h"

#include <nlohmann/json.hpp>

#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/JsonNumbers.h"

namespace aurelon {

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:";
    text += "\n- Preprocessor: " + fixedDecimal(preprocessorTime, 3) + "s";
    text += "\n- Encoder: " + fixedDecimal(encoderTime, 3) + "s";
    text += "\n- Decoder: " + fixedDecimal(decoderTime, 3) + "s";
    text += "\n- Total: " + fixedDecimal(totalProcessingTime, 3) + "s";
    text += "\n- RTFx: " + fixedDecimal(rtfx, 1) + "x real-time";
    text += "\n- Peak Memory: " + fixedDecimal(peakMemoryMB, 1) + " MB";
    text += "\n- GPU Utilization: " +
            (gpuUtilization ? fixedDecimal(*gpuUtilization, 1) + "%" : std::string("N/A"));
    return text;
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& m) {
    json = nlohmann::json{{"preprocessorTime", m.preprocessorTime},
                          {"encoderTime", m.encoderTime},
                          {"decoderTime", m.decoderTime},
                          {"totalProcessingTime", m.totalProcessingTime},
                          {"rtfx", m.rtfx},
                          {"peakMemoryMB", m.peakMemoryMB}};
    // Added after the assignment above, which replaces whatever json held before; an absent figure
    // thus leaves no key, not a null.
    if (m.gpuUtilization) json["gpuUtilization"] = *m.gpuUtilization;
}

namespace {

// The fields are written straight into m in the order read, so when a later key throws, m already
// holds the earlier new values.
template <class Json>
void readMetrics(const Json& json, ASRPerformanceMetrics& m) {
    // at() throws for missing keys; get<> throws for values of another type, and the float fields
    // for a number past their range.
    m.preprocessorTime = json.at("preprocessorTime").template get<double>();
    m.encoderTime = json.at("encoderTime").template get<double>();
    m.decoderTime = json.at("decoderTime").template get<double>();
    m.totalProcessingTime = json.at("totalProcessingTime").template get<double>();
    m.rtfx = json_numbers::float32(json.at("rtfx"), "rtfx");
    m.peakMemoryMB = json_numbers::float32(json.at("peakMemoryMB"), "peakMemoryMB");
    // Cleared first so that a reused m does not keep an old figure when the key is missing or
    // null, both of which count as absent.
    m.gpuUtilization.reset();
    if (auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null())
        m.gpuUtilization = json_numbers::float32(*it, "gpuUtilization");
}

}  // namespace

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& m) {
    readMetrics(json, m);
}

void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& m) {
    readMetrics(json, m);
}

}  // namespace aurelon
