/*
 * Assigns a speaker slot to each word from a diarizer's probabilities. The probabilities are
 * averaged down to encoder frames, brought to the encoder's frame count and stripped of slots with
 * too little activity; each word then searches outwards from its own frame for an active slot. All
 * the arrays are flat and frame-major, so every stage must be given the same `speakers` value. No
 * state outlives a call, but within one the words depend on their order, since a word without a
 * nearby speaker takes over the previous word's slot.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteSpeakers.h"

#include <algorithm>
#include <cstddef>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteConfig.h"

namespace aurelon {

namespace {

using Config = NemotronTranscribeLiteConfig;

// With 8 speakers, frame 2 and slot 3 give 2 * 8 + 3 = 19. The frame must not be negative: the
// cast would turn it into a huge offset.
std::size_t index(std::ptrdiff_t frame, int speakers, int slot) {
    return static_cast<std::size_t>(frame) * static_cast<std::size_t>(speakers) +
           static_cast<std::size_t>(slot);
}

// The most active slot above the threshold in one frame (the lowest of equal ones), or -1.
int candidate(const std::vector<float>& activity, std::ptrdiff_t frame, int speakers) {
    int best = -1;
    for (int slot = 0; slot < speakers; ++slot) {
        const float value = activity[index(frame, speakers, slot)];
        // `best < 0` has to come first, so that the second comparison never indexes with slot -1.
        if (value > Config::speakerActivityThreshold &&
            (best < 0 || value > activity[index(frame, speakers, best)]))
            best = slot;
    }
    return best;
}

}  // namespace

std::vector<float> NemotronTranscribeLiteSpeakers::downsample(std::span<const float> probabilities,
                                                              int frames, int speakers, int factor) {
    if (frames <= 0 || speakers <= 0 || factor <= 0) return {};
    // Never read past what was given, whatever the frame count claims.
    frames =
        std::min<int>(frames, static_cast<int>(probabilities.size() / static_cast<std::size_t>(speakers)));
    // Rounds up so a partial last group keeps its own frame: 20 frames by 8 give 27 / 8 = 3. If
    // the clamp above left no frames, this is 0 and the result is empty.
    const int outFrames = (frames + factor - 1) / factor;
    std::vector<float> out(static_cast<std::size_t>(outFrames) * static_cast<std::size_t>(speakers), 0.0f);
    for (int i = 0; i < outFrames; ++i) {
        const int lo = factor * i;
        const int hi = std::min(frames, lo + factor);
        for (int slot = 0; slot < speakers; ++slot) {
            float sum = 0.0f;
            for (int t = lo; t < hi; ++t) sum += probabilities[index(t, speakers, slot)];
            // The divisor is at least 1, because rounding up gives no group that starts at or past
            // `frames`.
            out[index(i, speakers, slot)] = sum / static_cast<float>(hi - lo);
        }
    }
    return out;
}

std::vector<float> NemotronTranscribeLiteSpeakers::align(std::span<const float> activity, int speakers,
                                                         int frames) {
    if (speakers <= 0 || frames <= 0) return {};
    const std::size_t width = static_cast<std::size_t>(speakers);
    const std::size_t have = activity.size() / width;
    const std::size_t target = static_cast<std::size_t>(frames);
    // Has to return before the loop below, where `have - 1` would wrap around for an empty input.
    if (have < 1) return std::vector<float>(target * width, 0.0f);
    std::vector<float> out(activity.begin(),
                           activity.begin() + static_cast<std::ptrdiff_t>(std::min(have, target) * width));
    for (std::size_t t = have; t < target; ++t)
        out.insert(out.end(), activity.begin() + static_cast<std::ptrdiff_t>((have - 1) * width),
                   activity.begin() + static_cast<std::ptrdiff_t>(have * width));
    return out;
}

std::vector<float> NemotronTranscribeLiteSpeakers::dropShortSpeakers(std::vector<float> activity,
                                                                     int speakers, float threshold,
                                                                     int minFrames) {
    if (speakers <= 0) return activity;
    const std::ptrdiff_t frames =
        static_cast<std::ptrdiff_t>(activity.size() / static_cast<std::size_t>(speakers));
    for (int slot = 0; slot < speakers; ++slot) {
        // Counts active frames over the whole recording; they need not be consecutive.
        int active = 0;
        for (std::ptrdiff_t t = 0; t < frames; ++t)
            if (activity[index(t, speakers, slot)] > threshold) ++active;
        // The slot is zeroed, not removed, so the other slots keep their numbers and the layout
        // its width.
        if (active < minFrames)
            for (std::ptrdiff_t t = 0; t < frames; ++t) activity[index(t, speakers, slot)] = 0.0f;
    }
    return activity;
}

std::vector<int> NemotronTranscribeLiteSpeakers::speakers(
    const std::vector<NemotronTranscribeLiteWord>& words, std::span<const float> probabilities,
    int diarizerFrames, int encoderFrames, int speakers) {
    // Short speakers are dropped last, so `minSpeakerFrames` counts encoder frames after
    // alignment: copies of the last frame count towards it, frames that were cut do not.
    const auto activity = dropShortSpeakers(
        align(downsample(probabilities, diarizerFrames, speakers, Config::stack), speakers, encoderFrames),
        speakers, Config::speakerActivityThreshold, Config::minSpeakerFrames);
    const std::ptrdiff_t frames =
        speakers > 0 ? static_cast<std::ptrdiff_t>(activity.size() / static_cast<std::size_t>(speakers)) : 0;
    std::vector<int> slots(words.size(), 0);
    if (frames < 1) return slots;
    int previous = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        // A start in seconds becomes a fractional encoder frame, which is then truncated: 1.0 s at
        // 80 ms is 12.5, so frame 12.
        const double position = words[w].start / Config::encoderFrameSeconds;
        // A negative or huge start stays inside the frames instead of overflowing the conversion.
        const std::ptrdiff_t frame = position < 0 ? 0
                                     : position >= static_cast<double>(frames)
                                         ? frames - 1
                                         : static_cast<std::ptrdiff_t>(position);
        const std::ptrdiff_t centre = std::min(frames - 1, frame);
        int slot = -1;
        // Tries the centre, then centre - 1, centre + 1, centre - 2 and so on. The first frame
        // with a candidate ends the search, even if a farther one is more active.
        for (int k = 0; k <= Config::speakerSearchFrames && slot < 0; ++k) {
            if (centre - k >= 0) slot = candidate(activity, centre - k, speakers);
            if (slot < 0 && k > 0 && centre + k < frames) slot = candidate(activity, centre + k, speakers);
        }
        slots[w] = slot >= 0 ? slot : previous;
        // An inherited slot is passed on as well, so a run of words without activity keeps the
        // last slot found.
        previous = slots[w];
    }
    return slots;
}

}  // namespace aurelon
