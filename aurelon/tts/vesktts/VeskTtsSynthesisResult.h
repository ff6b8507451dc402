#pragma once

#include <vector>

namespace aurelon {

// What every VeskTts synthesis returns: mono audio at 48,000 Hz and the frame counts behind it.
struct VeskTtsSynthesisResult {
    std::vector<float> samples;
    int sampleRate = 48000;
    int promptFrames = 0;     // mel frames of the (first) prompt
    int generatedFrames = 0;  // summed over spans
    int featuresLength = 0;   // promptFrames + generatedFrames
    int redraws = 0;          // re-draws made, summed over spans
    int residualPauses = 0;   // spurious pauses left in the kept passes, summed over spans

    bool operator==(const VeskTtsSynthesisResult&) const = default;
};

}  // namespace aurelon
