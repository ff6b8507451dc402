// The per-speaker embedding clean-up of a finished diarization.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "aurelon/diarizer/clustering/SpeakerUtilities.h"
#include "aurelon/diarizer/core/DiarizerTypes.h"
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {
namespace {

using Interval = SpeakerUtilities::Interval;

// The function-local static is built on the first call, and its name is what the log lines carry,
// so warnings from the helpers below read as coming from SpeakerUtilities.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

struct Entry {
    std::vector<float> embedding;  // unit length
    std::size_t slot;              // position of the chunk's interval list
};

// The working data of one speaker. The clean list is filled in a first pass and the other two grow
// together in a second pass. Every entry has an interval list, but a list may have no entry when
// its chunk held too little clean speech, so an entry must reach its list through slot and not
// through its own index.
struct SpeakerTables {
    std::vector<Interval> clean;
    std::vector<std::vector<Interval>> chunkLists;
    std::vector<Entry> entries;
};

// The clean intervals clipped to a chunk window. The comparisons let a NaN window bound through, so
// such a window clips to nothing.
std::vector<Interval> clip(const std::vector<Interval>& clean, double windowStart, double windowEnd) {
    std::vector<Interval> pieces;
    for (const auto& interval : clean) {
        // std::max(interval.start, windowStart) would return interval.start for a NaN windowStart
        // and so credit speech to a window without a known start. Clean 0..2 and 3..5 with a
        // window of 1..4 gives 1..2 and 3..4.
        const double start = interval.start >= windowStart ? interval.start : windowStart;
        const double end = interval.end <= windowEnd ? interval.end : windowEnd;
        if (start < end) pieces.push_back({start, end});
    }
    return pieces;
}

// Reads dimension floats from each embedding, so the caller must have checked that their sizes
// agree. The running sum is both input and output of the multiply-add.
std::vector<float> weightedSum(const std::vector<const std::vector<float>*>& embeddings,
                               const std::vector<float>& weights, std::size_t dimension) {
    std::vector<float> sum(dimension, 0.0f);
    const std::size_t count = std::min(embeddings.size(), weights.size());
    for (std::size_t i = 0; i < count; ++i)
        platform::accelerate::vsma(embeddings[i]->data(), weights[i], sum.data(), sum.data(), dimension);
    return sum;
}

// The speaker's embedding from its entries, or nothing when a test leaves it out.
std::optional<std::vector<float>> speakerEmbedding(const std::string& id, const SpeakerTables& tables,
                                                   double minTotalCleanSpeech, float maxDistanceToMedoid,
                                                   double minConsensus, std::int64_t minChunks) {
    const auto& entries = tables.entries;
    // Needs at least one entry; the caller skips speakers that have none.
    const std::size_t dimension = entries.front().embedding.size();
    for (const auto& entry : entries)
        if (entry.embedding.size() != dimension) {
            logger().warning("Mixed embedding sizes for speaker " + id + "; skipping");
            return std::nullopt;
        }

    const std::size_t n = entries.size();
    // A full symmetric matrix with a zero diagonal, so that a row can be summed without index
    // tricks. With n = 3 the pair (0, 2) is stored at positions 2 and 6.
    std::vector<float> distance(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            distance[i * n + j] = distance[j * n + i] =
                SpeakerUtilities::cosineDistance(entries[i].embedding, entries[j].embedding);

    std::vector<std::size_t> retained;
    if (n == 1) {
        retained = {0};
    } else if (n == 2) {
        // With two entries both row sums are equal and no medoid stands out, so the pair either
        // agrees or the speaker is left out. The negated comparison also refuses a NaN distance.
        if (!(distance[1] <= maxDistanceToMedoid)) return std::nullopt;
        retained = {0, 1};
    } else {
        std::size_t medoid = 0;
        float bestSum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            float rowSum = 0;
            for (std::size_t j = 0; j < n; ++j) rowSum += distance[i * n + j];
            // The strict comparison keeps the lowest index when sums tie, which makes the choice
            // depend on chunk order alone.
            if (i == 0 || rowSum < bestSum) {
                bestSum = rowSum;
                medoid = i;
            }
        }
        // The medoid stays whatever the limit is, so at least one entry is retained even for a
        // negative or NaN limit.
        for (std::size_t i = 0; i < n; ++i)
            if (i == medoid || distance[medoid * n + i] <= maxDistanceToMedoid) retained.push_back(i);
    }
    // Counts the entries left after the distance test. The cast to signed lets a negative
    // minChunks pass; an unsigned comparison would turn it into a huge minimum.
    if (static_cast<std::int64_t>(retained.size()) < minChunks) return std::nullopt;

    // Weights come from every list, including those of short chunks and outliers. Computing them
    // from the retained lists alone would hand the rejected windows' share to the others and hide
    // how much speech was rejected.
    const std::vector<float> weights = SpeakerUtilities::sharedWeights(tables.chunkLists);
    float totalWeight = 0;
    for (const float w : weights) totalWeight += w;
    std::vector<float> retainedWeights;
    std::vector<const std::vector<float>*> retainedEmbeddings;
    float retainedWeight = 0;
    for (const std::size_t i : retained) {
        retainedWeights.push_back(weights[entries[i].slot]);
        retainedEmbeddings.push_back(&entries[i].embedding);
        retainedWeight += retainedWeights.back();
    }
    // The total is the clean speech covered by at least one window, counted once, so minConsensus
    // is the part of it that the retained entries must hold. Retained 9.5 s of 10 s passes 0.95
    // and fails 0.951. The product form needs no division when the total is zero.
    const double retainedSeconds = retainedWeight, totalSeconds = totalWeight;
    if (retainedSeconds < minTotalCleanSpeech || retainedSeconds < minConsensus * totalSeconds)
        return std::nullopt;
    // No weight, or weights that cancel, would leave an all-zero "embedding" that matches nothing.
    if (!(retainedSeconds > 0)) return std::nullopt;
    const std::vector<float> sum = weightedSum(retainedEmbeddings, retainedWeights, dimension);
    if (!(platform::accelerate::svesq(sum.data(), sum.size()) > 0)) return std::nullopt;
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace

std::vector<Interval> SpeakerUtilities::merged(std::vector<Interval> intervals) {
    // The negated comparison drops empty and reversed intervals and those with a NaN bound. A NaN
    // start must not reach the sort, whose comparison would no longer be a valid ordering.
    std::erase_if(intervals, [](const Interval& i) { return !(i.start < i.end); });
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const Interval& a, const Interval& b) { return a.start < b.start; });
    std::vector<Interval> out;
    for (const auto& interval : intervals) {
        // Touching intervals are joined too. The max matters for an interval inside the previous
        // one: 3.5..3.8 after 3..4 must leave the end at 4.
        if (!out.empty() && interval.start <= out.back().end)
            out.back().end = std::max(out.back().end, interval.end);
        else
            out.push_back(interval);
    }
    return out;
}

// Walks a cursor through each interval of a and emits the gaps between cuts. The cuts must be
// sorted by start, as merged returns them: after a cut at 5..6 the cursor is at 6, and a later
// 2..3 would be ignored. For 0..10 without 2..3 and 5..6 the result is 0..2, 3..5 and 6..10.
std::vector<Interval> SpeakerUtilities::subtract(const std::vector<Interval>& a,
                                                 const std::vector<Interval>& b) {
    std::vector<Interval> out;
    for (const auto& interval : a) {
        double cursor = interval.start;
        for (const auto& cut : b) {
            if (!(cursor < cut.end && cut.start < interval.end)) continue;
            if (cursor < cut.start) out.push_back({cursor, cut.start});
            cursor = std::max(cursor, cut.end);
        }
        if (cursor < interval.end) out.push_back({cursor, interval.end});
    }
    return out;
}

// Sweeps over all interval bounds in time order and splits each stretch equally between the lists
// that cover it. For 0..4, 2..6 and 3..4 the weights are about 2.83, 2.83 and 0.33, which add up
// to the 6 s covered.
std::vector<float> SpeakerUtilities::sharedWeights(const std::vector<std::vector<Interval>>& lists) {
    struct Event {
        double time;
        bool start;
        std::size_t list;
    };
    std::vector<Event> events;
    // Empty, reversed and NaN intervals yield no events, but their list keeps its place in the
    // result with weight 0.
    for (std::size_t p = 0; p < lists.size(); ++p)
        for (const auto& interval : lists[p])
            if (interval.start < interval.end) {
                events.push_back({interval.start, true, p});
                events.push_back({interval.end, false, p});
            }
    // At equal times an end comes before a start, so touching windows never count as sharing.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.time != b.time) return a.time < b.time;
        return !a.start && b.start;
    });
    std::vector<double> weights(lists.size(), 0.0);
    // A list can cover a time twice (overlapping intervals of one list); it still takes one share.
    std::vector<std::size_t> coverage(lists.size(), 0);
    std::vector<std::size_t> active;
    double previous = events.empty() ? 0.0 : events.front().time;
    for (const auto& event : events) {
        // The stretch before this event belongs to the lists active until now, so it is shared out
        // before the event changes the active set.
        const double dt = event.time - previous;
        if (dt > 0 && !active.empty()) {
            const double share = dt / static_cast<double>(active.size());
            for (const std::size_t p : active) weights[p] += share;
        }
        if (event.start) {
            // When two intervals of one list touch, the list leaves and rejoins at the same time;
            // the stretch between has length 0, so no weight is lost.
            if (coverage[event.list]++ == 0) active.push_back(event.list);
        } else if (--coverage[event.list] == 0) {
            active.erase(std::find(active.begin(), active.end(), event.list));
        }
        previous = event.time;
    }
    return std::vector<float>(weights.begin(), weights.end());
}

std::map<std::string, std::vector<float>> SpeakerUtilities::cleanEmbeddingsBySpeaker(
    const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech,
    float maxDistanceToMedoid, double minConsensus, std::int64_t minChunks) {
    std::map<std::string, std::vector<float>> embeddings;
    if (!result.chunkEmbeddings) {
        logger().warning("cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true");
        return embeddings;
    }

    // Gathers speech by speaker so that time in which somebody else also talks can be cut from a
    // speaker's own.
    std::unordered_map<std::string, std::vector<Interval>> speech;
    for (const auto& segment : result.segments)
        if (segment.startTimeSeconds < segment.endTimeSeconds)
            speech[segment.speakerId].push_back({segment.startTimeSeconds, segment.endTimeSeconds});

    std::map<std::string, SpeakerTables> tables;
    for (const auto& chunk : *result.chunkEmbeddings) {
        // The first pass works out the clean speech once per speaker, and just for speakers that
        // have chunks.
        if (chunk.speakerId.empty() || tables.contains(chunk.speakerId)) continue;
        std::vector<Interval> own, others;
        for (const auto& [id, intervals] : speech) {
            auto& into = id == chunk.speakerId ? own : others;
            into.insert(into.end(), intervals.begin(), intervals.end());
        }
        tables[chunk.speakerId].clean = subtract(merged(std::move(own)), merged(std::move(others)));
    }

    for (const auto& chunk : *result.chunkEmbeddings) {
        if (chunk.speakerId.empty()) continue;
        const auto& values = chunk.embedding256;
        // A chunk refused here or by the next test adds no interval list and so takes no share,
        // unlike one that is merely too short.
        if (!platform::accelerate::allFinite(values.data(), values.size())) continue;
        if (!validateEmbedding(values, 0.1f)) continue;
        SpeakerTables& speaker = tables[chunk.speakerId];
        auto pieces = clip(speaker.clean, chunk.startTimeSeconds, chunk.endTimeSeconds);
        double cleanSpeech = 0;
        for (const auto& piece : pieces) cleanSpeech += piece.end - piece.start;
        // The list joins the sharing even when the chunk is dropped below: its window still claims
        // its part of the clean speech.
        speaker.chunkLists.push_back(std::move(pieces));
        if (cleanSpeech < minChunkCleanSpeech) continue;
        // The slot is the index of the list pushed just above, so the list must go in before the
        // entry.
        speaker.entries.push_back({VDSPOperations::l2Normalize(values), speaker.chunkLists.size() - 1});
    }

    for (const auto& [id, speaker] : tables) {
        if (speaker.entries.empty()) continue;
        if (auto embedding = speakerEmbedding(id, speaker, minTotalCleanSpeech, maxDistanceToMedoid,
                                              minConsensus, minChunks))
            embeddings.emplace(id, std::move(*embedding));
    }
    return embeddings;
}

}  // namespace aurelon
