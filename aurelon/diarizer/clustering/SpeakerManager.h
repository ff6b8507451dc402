#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aurelon/diarizer/clustering/Speaker.h"
#include "aurelon/shared/AppLogger.h"

namespace platform::dispatch {
class Clock;
}

namespace aurelon {

// The in-memory speaker database of the chunked diarizer: speaker records by id, the numbering of
// new speakers ("1", "2", ...) and the thresholds that decide whether an embedding belongs to a known
// speaker. A value type without synchronisation: a copy does not follow later changes, and callers
// sharing one database between threads serialise their calls. Records iterate in insertion order, so
// ties, listings and pairs come out the same on every run. Problems are logged under the category
// "SpeakerManager"; no operation throws.
class SpeakerManager {
public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr std::size_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        float distance = 0;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergeablePair&) const = default;
    };
    struct GlobalStats {
        std::int64_t totalSpeakers = 0;
        float totalDuration = 0;
        float averageConfidence = 0;
        std::int64_t speakersWithHistory = 0;
        bool operator==(const GlobalStats&) const = default;
    };

    // Times are read from `clock` (its wall time); the clock must outlive the database and its copies.
    explicit SpeakerManager(float speakerThreshold = 0.84f, float embeddingThreshold = 0.56f,
                            float minSpeechDuration = 1.0f, float minEmbeddingUpdateDuration = 2.0f);
    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration, const platform::dispatch::Clock& clock);

    // Maximum cosine distance (exclusive in assignSpeaker) for an embedding to match a speaker.
    float speakerThreshold;
    // Maximum cosine distance (exclusive) for a match to also move the speaker's main embedding.
    float embeddingThreshold;
    // Least speech, in seconds, of an unmatched embedding that founds a new speaker.
    float minSpeechDuration;
    // Carried for callers; no operation consults it.
    float minEmbeddingUpdateDuration;

    // Loads known speakers: records with other than 256 values are skipped; colliding ids follow the
    // mode, sparing permanent records when preserveIfPermanent. Afterwards the next new speaker is
    // numbered above every numeric id in the database.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                 SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void reset(bool keepIfPermanent = false);

    // Matches a 256-value embedding to the closest speaker strictly within the threshold (updating
    // it), or creates the next numbered speaker when the speech lasts at least minSpeechDuration.
    // Returns the record as stored afterwards, or nothing. `confidence` and `newName` have no effect.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                         float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         std::optional<std::string> newName = std::nullopt);
    // The same assignment, returning only the id of the record: no copy of its stored embeddings, for
    // callers that assign on every chunk and need nothing else.
    std::optional<std::string> assignSpeakerId(std::span<const float> embedding, float speechDuration,
                                               std::optional<float> speakerThreshold = std::nullopt);

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    // The destination absorbs the source, which is removed. Equal or missing ids change nothing, as
    // does a permanent source when stopIfPermanent.
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      std::optional<std::string> mergedName = std::nullopt, bool stopIfPermanent = true);
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    // Removes the records last updated strictly before `date`.
    void removeSpeakersInactive(Date date, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);
    // Inserts the record (embedding normalised) or updates the stored one (embedding as given).
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, std::optional<std::string> name,
                       std::span<const float> currentEmbedding, float duration,
                       std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                       std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);

    // The closest speaker at a distance at most the threshold (inclusive), for the embedding as given.
    SpeakerMatch findSpeaker(std::span<const float> embedding,
                             std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at most the threshold away, nearest first; equal distances in insertion order.
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;
    // Pairs of speakers strictly closer than the threshold; a permanent record is the destination.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    bool hasSpeaker(const std::string& id) const { return index_.contains(id); }
    std::size_t speakerCount() const { return records_.size(); }
    // Sorted by plain string comparison: "10" before "2".
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const;
    // The records in insertion order.
    const std::vector<Speaker>& getSpeakerList() const { return records_; }
    std::optional<Speaker> getSpeaker(const std::string& id) const;

    // Moves the first raw embedding of the segment from one speaker's history to the end of the
    // other's; nothing else of either record changes. Equal ids change nothing and report success.
    bool reassignSegment(const std::string& segmentId, const std::string& fromId, const std::string& toId);
    // The speaker ids in ascending string order.
    std::vector<std::string> getCurrentSpeakerNames() const;
    // Counts, total speech, updates per speaker over ten (capped at 1) and speakers with history;
    // logs the same figures.
    GlobalStats getGlobalSpeakerStats() const;

private:
    Date now() const;
    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
    void store(Speaker speaker);  // replaces in place, or appends
    void erase(const std::string& id);
    SpeakerMatch findClosestSpeaker(std::span<const float> embedding) const;
    // The record an assignment matched (and updated) or created, or null.
    const Speaker* assign(std::span<const float> embedding, float speechDuration,
                          std::optional<float> threshold);
    void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                               float distance);
    // The largest numeric key in the database, or 0.
    std::int64_t highestNumericKey() const;

    AppLogger logger_;
    const platform::dispatch::Clock* clock_;
    std::vector<Speaker> records_;                        // insertion order
    std::unordered_map<std::string, std::size_t> index_;  // id -> position in records_
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace aurelon
