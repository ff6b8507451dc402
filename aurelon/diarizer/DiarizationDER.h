#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace aurelon {

// One labelled stretch of a reference or hypothesis diarization, in seconds. A segment whose start
// is not before its end marks no speech; its end still lengthens the frame grid.
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;

    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0;         // (confusion + (falseAlarm + miss)) / totalRefSpeech, 0 without reference speech
    double confusion = 0;   // seconds
    double falseAlarm = 0;  // seconds
    double miss = 0;        // seconds
    double totalRefSpeech = 0;  // seconds
    // Hypothesis label to the reference label it was matched with; unmatched labels are absent.
    std::map<std::string, std::string> mapping;

    bool operator==(const DERResult&) const = default;
};

// The diarization error rate of a hypothesis against a reference on a grid of equally spaced
// frames, speakers mapped one-to-one by the largest frame overlap, with an optional unscored collar
// around every reference boundary.
struct DiarizationDER {
    DiarizationDER() = delete;

    // frameStep and collar (the total width of the unscored zone around each reference boundary)
    // are in seconds. Refused with std::invalid_argument: a frameStep that is not a positive
    // number, a collar that is negative or not a finite number, a time that is not finite, more
    // than HungarianAssignment::maxPaddedSize speakers on one side, and grids too long to count in
    // 64 bits.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref,
                             const std::vector<DERSpeakerSegment>& hyp, double frameStep = 0.01,
                             double collar = 0.0);
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::DERSpeakerSegment> {
    std::size_t operator()(const aurelon::DERSpeakerSegment& segment) const noexcept {
        std::size_t seed = std::hash<std::string>{}(segment.speaker);
        for (const double value : {segment.start, segment.end})
            seed ^= std::hash<double>{}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
        return seed;
    }
};
