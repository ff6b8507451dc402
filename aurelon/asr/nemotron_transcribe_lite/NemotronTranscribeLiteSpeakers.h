#pragma once

#include <span>
#include <vector>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteResult.h"

namespace aurelon {

// Maps the diarizer's speaker probabilities (frame-major, one frame of `speakers` values every 10 ms)
// onto the recogniser's 80 ms encoder frames and picks a speaker slot for every word. Pure functions.
struct NemotronTranscribeLiteSpeakers {
    // Averages groups of `factor` frames; the last group averages only the frames that exist.
    static std::vector<float> downsample(std::span<const float> probabilities, int frames, int speakers,
                                         int factor);
    // Exactly `frames` frames: surplus frames cut, a shortfall filled with copies of the last frame,
    // zeros when there is no frame at all.
    static std::vector<float> align(std::span<const float> activity, int speakers, int frames);
    // Silences every slot that is above `threshold` in fewer than `minFrames` frames.
    static std::vector<float> dropShortSpeakers(std::vector<float> activity, int speakers, float threshold,
                                                int minFrames);
    // One slot per word: the most active slot above the threshold at the word's encoder frame, else at
    // the nearest frame within the search radius (the earlier of two at one distance), else the
    // previous word's slot (0 for the first word).
    static std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words,
                                     std::span<const float> probabilities, int diarizerFrames,
                                     int encoderFrames, int speakers);
};

}  // namespace aurelon
