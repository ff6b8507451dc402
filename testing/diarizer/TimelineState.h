#pragma once

// A comparable, printable picture of everything a DiarizerTimeline shows its callers: cursor, both
// prediction stores, and every speaker's name, slot and segments with bounds, flags and activity.
// Two timelines that behave alike have equal pictures; ids are left out, since copies get new ones.
// Header-only, for the timeline's tests and the Diarizer contract suite.

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"

namespace testing::diarizer {

struct SegmentState {
    std::int64_t slot = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool finalized = false;
    float activity = 0;

    // Activities compare bit for bit: the same frames in the same order give the same sums.
    friend bool operator==(const SegmentState& a, const SegmentState& b) {
        return a.slot == b.slot && a.start == b.start && a.end == b.end && a.finalized == b.finalized &&
               std::bit_cast<std::uint32_t>(a.activity) == std::bit_cast<std::uint32_t>(b.activity);
    }
};

inline SegmentState stateOf(const aurelon::DiarizerSegment& segment) {
    return {segment.speakerIndex, segment.startFrame, segment.endFrame, segment.isFinalized,
            segment.activity};
}

inline std::vector<SegmentState> statesOf(const std::vector<aurelon::DiarizerSegment>& segments) {
    std::vector<SegmentState> states;
    for (const auto& segment : segments) states.push_back(stateOf(segment));
    return states;
}

struct SpeakerState {
    std::optional<std::string> name;
    std::int64_t index = 0;
    std::vector<SegmentState> finalized;
    std::vector<SegmentState> tentative;
    bool operator==(const SpeakerState&) const = default;
};

// Probabilities compare bit for bit, so that NaN equals NaN.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    return true;
}

struct TimelineState {
    std::int64_t numFinalizedFrames = 0;
    std::int64_t numTentativeFrames = 0;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    std::map<std::int64_t, SpeakerState> speakers;

    friend bool operator==(const TimelineState& a, const TimelineState& b) {
        return a.numFinalizedFrames == b.numFinalizedFrames && a.numTentativeFrames == b.numTentativeFrames &&
               sameBits(a.finalizedPredictions, b.finalizedPredictions) &&
               sameBits(a.tentativePredictions, b.tentativePredictions) && a.speakers == b.speakers;
    }
};

// Read through the public queries, one at a time; call it while no one else feeds the timeline.
inline TimelineState describe(const aurelon::DiarizerTimeline& timeline) {
    TimelineState state;
    state.numFinalizedFrames = timeline.numFinalizedFrames();
    state.numTentativeFrames = timeline.numTentativeFrames();
    state.finalizedPredictions = timeline.finalizedPredictions();
    state.tentativePredictions = timeline.tentativePredictions();
    for (const auto& [slot, speaker] : timeline.speakers()) {
        const auto snapshot = speaker->takeSnapshot();
        state.speakers[slot] = {snapshot.name, snapshot.index, statesOf(snapshot.finalizedSegments),
                                statesOf(snapshot.tentativeSegments)};
    }
    return state;
}

// The picture without unnamed speakers that hold no segment. A provisional run creates its slot's
// speaker, and the speaker stays when later frames take the run back; a timeline built from the
// final frames alone never had it.
inline TimelineState withoutSilentSpeakers(TimelineState state) {
    std::erase_if(state.speakers, [](const auto& entry) {
        const auto& speaker = entry.second;
        return !speaker.name && speaker.finalized.empty() && speaker.tentative.empty();
    });
    return state;
}

inline std::ostream& operator<<(std::ostream& out, const SegmentState& s) {
    return out << "{slot " << s.slot << " [" << s.start << ", " << s.end << ") "
               << (s.finalized ? "final" : "tentative") << " activity " << s.activity << "}";
}

inline std::ostream& operator<<(std::ostream& out, const TimelineState& t) {
    out << "{finalized frames " << t.numFinalizedFrames << " (" << t.finalizedPredictions.size()
        << " stored values), tentative frames " << t.numTentativeFrames;
    for (const auto& [slot, speaker] : t.speakers) {
        out << "\n  slot " << slot << " (" << speaker.name.value_or("unnamed") << ", index " << speaker.index
            << "): finalized";
        for (const auto& s : speaker.finalized) out << ' ' << s;
        out << "; tentative";
        for (const auto& s : speaker.tentative) out << ' ' << s;
    }
    return out << "}";
}

}  // namespace testing::diarizer
