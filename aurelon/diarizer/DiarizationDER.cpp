/*
 * Scores a hypothesis diarization against a reference by sweeping twice over the same speech
 * events. The first sweep adds up how long each pair of speakers overlaps, and HungarianAssignment
 * turns those sums into a one-to-one mapping. The second sweep, with collar events added, counts
 * missed, false and confused frames under that mapping. Speakers are handled as dense slots,
 * reference first, then hypothesis, then one slot for the collar, and counts stay integers until
 * they are scaled to seconds at the end.
 */
#include "aurelon/diarizer/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "aurelon/diarizer/HungarianAssignment.h"

namespace aurelon {
namespace {

// The frame grid is never materialised: activity only changes at segment and collar boundaries, so
// the counts are summed over the runs of frames between consecutive boundaries. The result is the
// frame-by-frame count, at a cost that depends on the number of segments, not on the recording's
// length.

struct Labels {
    std::vector<std::size_t> indexOfSegment;  // speaker index of every segment
    // Points into the caller's segments, which must outlive this struct.
    std::vector<const std::string*> names;    // label of every speaker index
};

// Numbers the labels by first appearance: speakers A, B, A give indices 0, 1, 0 and names A, B.
// Segments without speech get their label numbered too.
Labels indexLabels(std::span<const DERSpeakerSegment> segments) {
    Labels labels;
    std::unordered_map<std::string_view, std::size_t> index;
    labels.indexOfSegment.reserve(segments.size());
    for (const auto& segment : segments) {
        // A label seen before keeps its first index; the size passed in is used just when the
        // label is new.
        const auto [it, added] = index.try_emplace(segment.speaker, labels.names.size());
        if (added) labels.names.push_back(&segment.speaker);
        labels.indexOfSegment.push_back(it->second);
    }
    return labels;
}

// A change of state at a frame: a speaker's coverage (ref r, hyp R + h) or the collar (R + H) goes
// up or down by one from this frame on.
struct Event {
    std::int64_t frame;
    std::uint32_t slot;
    std::int32_t delta;
};

// Speakers whose coverage is above zero, kept as a set with O(1) insertion and removal.
class ActiveSet {
public:
    explicit ActiveSet(std::size_t count) : position_(count, none) {}
    // The id must not be in the set yet; forEachRun ensures this by calling when the coverage
    // leaves zero.
    void insert(std::size_t id) {
        position_[id] = members_.size();
        members_.push_back(id);
    }
    // Fills the gap with the last member, so the order of members is not kept. The mark for
    // absence has to be written last: when id is itself the last member, the line that updates the
    // moved member's position writes to the same entry.
    void erase(std::size_t id) {
        const std::size_t at = position_[id];
        members_[at] = members_.back();
        position_[members_[at]] = at;
        members_.pop_back();
        position_[id] = none;
    }
    const std::vector<std::size_t>& members() const { return members_; }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> members_;
    std::vector<std::size_t> position_;
};

class Sweep {
public:
    Sweep(std::size_t refSpeakers, std::size_t hypSpeakers, std::vector<Event> events, std::int64_t frames)
        : refSpeakers_(refSpeakers), hypSpeakers_(hypSpeakers), events_(std::move(events)), frames_(frames) {
        // The order within one frame does not matter. Every rise lies on an earlier frame than its
        // own fall, so no count drops below zero, whichever event of a frame comes first.
        std::sort(events_.begin(), events_.end(),
                  [](const Event& a, const Event& b) { return a.frame < b.frame; });
    }

    // Calls run(length, activeRef, activeHyp, scored) for every run of frames of constant state.
    template <typename Run>
    void forEachRun(Run run) const {
        // Counts and not flags, because one speaker's segments may overlap: [0, 4) and [2, 6) give
        // 1, 2, 1, 0, and the speaker stays active from 0 to 6.
        std::vector<std::int64_t> coverage(refSpeakers_ + hypSpeakers_ + 1, 0);
        ActiveSet ref(refSpeakers_), hyp(hypSpeakers_);
        const std::size_t collarSlot = refSpeakers_ + hypSpeakers_;
        std::int64_t position = 0;
        std::size_t next = 0;
        while (position < frames_) {
            const std::int64_t end = next < events_.size() ? events_[next].frame : frames_;
            // Events on frame 0 give an empty first run, which is skipped so that they take effect
            // before anything is reported.
            if (end > position) run(end - position, ref.members(), hyp.members(), coverage[collarSlot] == 0);
            position = end;
            for (; next < events_.size() && events_[next].frame == position; ++next) {
                const Event& event = events_[next];
                std::int64_t& count = coverage[event.slot];
                const bool wasActive = count > 0;
                count += event.delta;
                // The collar is read from its count and is in neither set. A change such as 1 to 2
                // leaves the speaker active and needs no update.
                if (event.slot == collarSlot || wasActive == (count > 0)) continue;
                const bool isRef = event.slot < refSpeakers_;
                ActiveSet& set = isRef ? ref : hyp;
                const std::size_t id = isRef ? event.slot : event.slot - refSpeakers_;
                if (count > 0)
                    set.insert(id);
                else
                    set.erase(id);
            }
        }
    }

private:
    std::size_t refSpeakers_;
    std::size_t hypSpeakers_;
    std::vector<Event> events_;
    std::int64_t frames_;
};

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("Diarization error rate: " + why);
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref,
                                  const std::vector<DERSpeakerSegment>& hyp, double frameStep,
                                  double collar) {
    // Written as negated comparisons so that NaN, for which every ordered comparison is false, is
    // refused too.
    if (!(frameStep > 0) || !std::isfinite(frameStep)) refuse("the frame step must be a positive number");
    if (!(collar >= 0) || !std::isfinite(collar)) refuse("the collar must be a finite number of at least 0");
    // Starts at zero, so segments that end before time 0 cannot make the grid negative.
    double maxEnd = 0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& segment : *list) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end))
                refuse("segment times must be finite numbers");
            maxEnd = std::max(maxEnd, segment.end);
        }

    const Labels refLabels = indexLabels(ref), hypLabels = indexLabels(hyp);
    const std::size_t R = refLabels.names.size(), H = hypLabels.names.size();
    if (R == 0 && H == 0) return {};
    const std::size_t n = std::max(R, H);
    if (n > static_cast<std::size_t>(HungarianAssignment::maxPaddedSize))
        refuse("more than " + std::to_string(HungarianAssignment::maxPaddedSize) + " speakers on one side");

    // Frame counts must stay exact in doubles, and the overlap costs handed to the assignment (up to
    // the frame count) must keep its potentials within 64 bits: frames x (2n + 4) below 2^61.
    const double framesReal = std::ceil(maxEnd / frameStep) + 1;
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    // The first test also catches an infinite quotient and has to run before the conversion to an
    // integer, which is undefined for values out of range.
    if (!(framesReal <= exactLimit) ||
        static_cast<__int128>(framesReal) * (2 * static_cast<__int128>(n) + 4) >=
            (static_cast<__int128>(1) << 61))
        refuse("the frame grid is too long to count");
    const auto frames = static_cast<std::int64_t>(framesReal);

    // Nearest frame index with exact halves going down, clamped to the grid.
    const auto frameOf = [&](double seconds, double offset, bool roundUp) {
        // Speech uses offset 0.5 and rounds up: at a step of 0.5, 1.25 s gives 2.5 - 0.5 = 2,
        // while 1.26 s gives 2.02 and so 3.
        double index = seconds / frameStep - offset;
        index = roundUp ? std::ceil(index) : std::floor(index);
        // Clamping comes before the cast, so times before 0 land on frame 0 and the value always
        // fits.
        return static_cast<std::int64_t>(std::clamp(index, 0.0, framesReal));
    };
    std::vector<Event> activity;
    activity.reserve(2 * (ref.size() + hyp.size()));
    const auto addSpeech = [&](std::span<const DERSpeakerSegment> list, const Labels& labels,
                               std::size_t base) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!(list[i].start < list[i].end)) continue;
            const std::int64_t first = frameOf(list[i].start, 0.5, true),
                               last = frameOf(list[i].end, 0.5, true);
            // A short segment can round to no frame at all: at a step of 0.5, 1.26 s and 1.30 s
            // both fall on frame 3.
            if (first >= last) continue;
            const auto slot = static_cast<std::uint32_t>(base + labels.indexOfSegment[i]);
            activity.push_back({first, slot, 1});
            activity.push_back({last, slot, -1});
        }
    };
    addSpeech(ref, refLabels, 0);
    addSpeech(hyp, hypLabels, R);

    // Frames where each hypothesis and reference speaker are both active, over the whole grid.
    std::vector<std::int64_t> overlap(H * R, 0);
    // Passes a copy of the events, since the scoring sweep needs them again. The collar plays no
    // part in the mapping.
    Sweep(R, H, activity, frames)
        .forEachRun([&](std::int64_t length, const auto& activeRef, const auto& activeHyp, bool) {
            for (const std::size_t h : activeHyp)
                for (const std::size_t r : activeRef) overlap[h * R + r] += length;
        });

    const std::int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // The assignment minimises, so overlap is turned into cost. Padding cells cost as much as no
    // overlap. With x sharing 9 frames and z sharing 1 with a single reference speaker, the rows
    // are 0, 9 and 8, 9, and x wins with a total of 9 against 17.
    std::vector<std::int64_t> costs(n * n, largest);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) costs[h * n + r] = largest - overlap[h * R + r];
    const auto columns = HungarianAssignment::solve(costs, static_cast<std::int64_t>(n));
    std::vector<std::int64_t> mapped(H, -1);
    DERResult result;
    for (std::size_t h = 0; h < H; ++h) {
        const std::int64_t r = columns[h];
        // Drops padding columns and pairs that never overlap, which the square assignment hands
        // out as well; those speakers stay at -1.
        if (r < static_cast<std::int64_t>(R) && overlap[h * R + static_cast<std::size_t>(r)] > 0) {
            mapped[h] = r;
            result.mapping[*hypLabels.names[h]] = *refLabels.names[static_cast<std::size_t>(r)];
        }
    }

    std::vector<Event> scoring = std::move(activity);
    if (collar > 0) {
        const auto slot = static_cast<std::uint32_t>(R + H);
        for (const auto& segment : ref) {
            if (!(segment.start < segment.end)) continue;
            for (const double boundary : {segment.start, segment.end}) {
                // The zone is widened to whole frames: at a step of 0.5 with a collar of 0.5, a
                // boundary at 2.0 s gives 3.5 and 4.5, so frames 3 and 4 are unscored.
                const std::int64_t first = frameOf(boundary - collar / 2, 0, false);
                const std::int64_t last = frameOf(boundary + collar / 2, 0, true);
                if (first >= last) continue;
                scoring.push_back({first, slot, 1});
                scoring.push_back({last, slot, -1});
            }
        }
    }
    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
    // Scratch flags, set for the active speakers of a run and cleared again after it, so a run
    // costs no pass over all speakers.
    std::vector<char> refActive(R, 0);
    Sweep(R, H, std::move(scoring), frames)
        .forEachRun([&](std::int64_t length, const auto& activeRef, const auto& activeHyp, bool scored) {
            if (!scored) return;
            const auto nRef = static_cast<std::int64_t>(activeRef.size());
            const auto nHyp = static_cast<std::int64_t>(activeHyp.size());
            for (const std::size_t r : activeRef) refActive[r] = 1;
            std::int64_t correct = 0;
            for (const std::size_t h : activeHyp)
                if (mapped[h] >= 0 && refActive[static_cast<std::size_t>(mapped[h])]) ++correct;
            for (const std::size_t r : activeRef) refActive[r] = 0;
            miss += length * std::max<std::int64_t>(nRef - nHyp, 0);
            falseAlarm += length * std::max<std::int64_t>(nHyp - nRef, 0);
            // The mapping is one-to-one, so correct cannot exceed either count and this is never
            // negative. Two reference speakers against one unmapped hypothesis speaker give one
            // miss and one confusion per frame.
            confusion += length * (std::min(nRef, nHyp) - correct);
            // Counted per speaker, so a frame where two reference speakers talk adds two.
            total += length * nRef;
        });

    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(total) * frameStep;
    // Without scored reference speech the rate stays 0, even if there are false alarms.
    if (result.totalRefSpeech > 0)
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    return result;
}

}  // namespace aurelon
