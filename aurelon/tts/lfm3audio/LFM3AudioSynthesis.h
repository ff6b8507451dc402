#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace aurelon {

// The two voices of LFM3 speech output; the raw value is written into the prompt.
enum class LFM3AudioVoice { female, male };

// Both voices in declaration order.
const std::vector<LFM3AudioVoice>& allLFM3AudioVoices();
// "female", "male".
std::string_view rawValue(LFM3AudioVoice voice);
// Exactly "female" or "male"; any other text gives nothing.
std::optional<LFM3AudioVoice> lfm3AudioVoice(std::string_view rawValue);

// The speech of one run: mono samples at 24 kHz, exactly the blocks handed to the callback, in order.
struct LFM3AudioSynthesis {
    std::vector<float> samples;
    int sampleRate = 24'000;
    long long frames = 0;                     // audio frames generated (end-of-audio frames not counted)
    bool finished = false;                    // the model ended the run itself
    double processingTime = 0;                // seconds from taking the request lock to the result
    std::optional<double> firstAudioLatency;  // seconds from the same start to the first audio

    double duration() const { return static_cast<double>(samples.size()) / sampleRate; }
    // Seconds of speech per second of processing; 0 when no time was measured.
    double rtfx() const { return processingTime > 0 ? duration() / processingTime : 0; }
};

}  // namespace aurelon
