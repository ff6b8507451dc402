// Maintenance operations of the speaker database: moving a segment between speakers, listing the
// ids and summarising the database.
#include <algorithm>

#include "aurelon/diarizer/clustering/SpeakerManager.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& fromId,
                                     const std::string& toId) {
    Speaker* source = find(fromId);
    Speaker* target = find(toId);
    if (source == nullptr || target == nullptr) {
        logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    const auto it = std::find_if(source->rawEmbeddings.begin(), source->rawEmbeddings.end(),
                                 [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (it == source->rawEmbeddings.end()) {
        logger_.warning("Segment " + segmentId + " not found in speaker " + fromId);
        return false;
    }
    // Moving a segment to the speaker that holds it already leaves it where it is, instead of
    // appending a second copy.
    if (fromId == toId) return true;
    // The segment id may be the moved entry's own, which the move empties.
    const std::string movedId = segmentId;
    RawEmbedding moved = std::move(*it);
    source->rawEmbeddings.erase(it);
    // Deliberately uncapped, and no main embedding is rebuilt: the caller decides when to recalculate.
    target->rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + movedId + " from " + fromId + " to " + toId);
    return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const {
    return speakerIds();
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    if (records_.empty()) return {};
    GlobalStats stats;
    stats.totalSpeakers = static_cast<std::int64_t>(records_.size());
    __int128 updates = 0;
    for (const auto& record : records_) {
        stats.totalDuration += record.duration;
        updates += record.updateCount;
        if (!record.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // Ten updates per speaker on average count as full confidence.
    const float ratio = static_cast<float>(updates) / static_cast<float>(records_.size()) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) + ", Duration: " +
                 fixedDecimal(stats.totalDuration, 1) + "s, Avg confidence: " + fixedDecimal(ratio, 2) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(ratio, 1.0f);
    return stats;
}

}  // namespace aurelon
