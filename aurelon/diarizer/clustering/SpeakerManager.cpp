/*
 * Keeps a database of known speakers and matches voice embeddings to them by cosine distance,
 * founding a new numbered speaker when none is near enough. The records lie in one vector in the
 * order they were stored, and an index maps each id to its position; store and erase keep the two
 * in step. Assignment normalizes the embedding, looks for the closest record, and then either
 * updates that record or creates one. Pointers returned by find go into the vector, so they must
 * not be used after a store or an erase. Two counters carry the numbering and are recomputed when
 * speakers are loaded or the database is reset.
 */
#include "aurelon/diarizer/clustering/SpeakerManager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aurelon/diarizer/clustering/SpeakerUtilities.h"
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {
namespace {

// Serves as the end mark of the numbering: assign refuses to create a speaker once it gets here,
// so this number is not handed out.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Saturates at the largest value, because adding 1 to it would be signed overflow. An id that
// holds the largest number therefore leaves the next number equal to it.
std::int64_t successor(std::int64_t value) {
    return value == largestId ? largestId : value + 1;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : SpeakerManager(speakerThreshold, embeddingThreshold, minSpeechDuration, minEmbeddingUpdateDuration,
                     platform::dispatch::SystemClock::shared()) {}

// Takes the clock from outside so that times can be controlled. Just its address is kept, so the
// clock must outlive the manager.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration, const platform::dispatch::Clock& clock)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager"),
      clock_(&clock) {}

SpeakerManager::Date SpeakerManager::now() const {
    return clock_->wallNow();
}

// Returns null for an unknown id. The pointer is good until the next store or erase, either of
// which can move the records.
Speaker* SpeakerManager::find(const std::string& id) {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
}

const Speaker* SpeakerManager::find(const std::string& id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
}

// Replaces a record with the same id where it stands, so its place in the order stays; a new id
// goes to the end.
void SpeakerManager::store(Speaker speaker) {
    if (Speaker* existing = find(speaker.id)) {
        *existing = std::move(speaker);
        return;
    }
    // The index entry is made first: its position is the size before the push, and the push moves
    // the id out of speaker.
    index_.emplace(speaker.id, records_.size());
    records_.push_back(std::move(speaker));
}

void SpeakerManager::erase(const std::string& id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return;
    // Copied out because the next line invalidates the iterator.
    const std::size_t position = it->second;
    index_.erase(it);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(position));
    // The records behind the gap have moved down by one, so their index entries must follow.
    // Erasing position 1 of four moves positions 2 and 3 to 1 and 2. Without this, find would
    // return the wrong speaker.
    for (std::size_t i = position; i < records_.size(); ++i) index_[records_[i].id] = i;
}

// Returns 0 when no id is numeric, which makes the numbering start at 1.
std::int64_t SpeakerManager::highestNumericKey() const {
    std::int64_t highest = 0;
    for (const auto& record : records_)
        if (const auto value = parseNumericSpeakerId(record.id)) highest = std::max(highest, *value);
    return highest;
}

// Loads speakers one by one; the mode decides what happens when an id is already stored. An id
// that occurs twice in the input meets its own first copy and is treated the same way, so with
// overwrite the last one stands. Records that are skipped count neither for the numbering nor for
// the per-speaker log line.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
    // Runs before the loop so that the loaded records are not wiped. Permanent speakers can
    // remain, which is why the reset mode still has to handle a stored id below.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // Numbering continues after the incoming records that went in; assignSpeaker steps over numbers
    // that other stored records already hold.
    std::int64_t highest = 0;
    for (const Speaker& incoming : speakers) {
        if (incoming.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + incoming.id +
                            " - invalid embedding size: " + std::to_string(incoming.currentEmbedding.size()));
            continue;
        }
        if (Speaker* stored = find(incoming.id)) {
            const bool spared = stored->isPermanent && preserveIfPermanent;
            // Each continue in here moves on to the next incoming speaker and passes over the
            // numbering step after the switch; a break reaches it.
            switch (mode) {
                case SpeakerInitializationMode::reset:
                case SpeakerInitializationMode::overwrite:
                    if (spared) {
                        logger_.warning("Failed to overwrite Speaker " + incoming.id +
                                        " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + incoming.id +
                                    " is already initialized. Overwriting old speaker.");
                    *stored = incoming;
                    break;
                case SpeakerInitializationMode::merge:
                    if (spared) {
                        logger_.warning("Failed to merge Speaker " + incoming.id + " into Speaker " +
                                        stored->id + " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + incoming.id +
                                    " is already initialized. Merging with old speaker.");
                    stored->mergeWith(incoming, incoming.name, now());
                    break;
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + incoming.id +
                                    " is already initialized. Skipping new speaker.");
                    continue;
            }
        } else {
            store(incoming);
        }
        if (const auto value = parseNumericSpeakerId(incoming.id)) highest = std::max(highest, *value);
        logger_.info("Initialized known speaker: " + incoming.id + " with " +
                     std::to_string(incoming.rawEmbeddings.size()) + " raw embeddings");
    }
    // Set from the incoming records alone, and not raised from the earlier value. Loading "3"
    // beside a stored "7" gives 3 here and 4 as the next number; assignment then uses 4, 5 and 6
    // and steps over 7.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = successor(highestSpeakerId_);
    logger_.info("Initialized with " + std::to_string(records_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::vector<Speaker> kept;
        // The permanent records are moved aside before the clear and stored again after it, which
        // gives them new positions and a fresh index.
        for (auto& record : records_)
            if (record.isPermanent) kept.push_back(std::move(record));
        records_.clear();
        index_.clear();
        for (auto& record : kept) store(std::move(record));
        // Counted after the kept records are back. Numbers above the highest kept one are free
        // again: if just "2" of "1" to "5" is permanent, the next speaker is "3".
        highestSpeakerId_ = highestNumericKey();
        nextSpeakerId_ = successor(highestSpeakerId_);
    } else {
        records_.clear();
        index_.clear();
        highestSpeakerId_ = 0;
        nextSpeakerId_ = 1;
    }
    logger_.info("Speaker database reset");
}

// Hands out a copy, so later updates of the record do not show in it. An empty result means that
// the embedding was refused or that no speaker matched and none could be created.
std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     std::optional<std::string> /*newName*/) {
    const Speaker* record = assign(embedding, speechDuration, threshold);
    if (record == nullptr) return std::nullopt;
    return *record;
}

// Changes the database just as assignSpeaker does, through the same assign, but copies the id
// alone instead of the whole record.
std::optional<std::string> SpeakerManager::assignSpeakerId(std::span<const float> embedding,
                                                           float speechDuration,
                                                           std::optional<float> threshold) {
    const Speaker* record = assign(embedding, speechDuration, threshold);
    if (record == nullptr) return std::nullopt;
    return record->id;
}

// Matches or creates, and returns a pointer into the records, or null when nothing was assigned.
// The callers copy what they need from it at once, before another change can move the records.
const Speaker* SpeakerManager::assign(std::span<const float> embedding, float speechDuration,
                                      std::optional<float> threshold) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return nullptr;
    }
    if (!platform::accelerate::allFinite(embedding.data(), embedding.size())) {
        // A NaN or infinite embedding would found a speaker that nothing can ever match.
        logger_.error("Embedding contains NaN or Inf");
        return nullptr;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const auto closest = findClosestSpeaker(normalized);
    // The distance must lie strictly below the threshold, whereas findSpeaker also accepts one
    // equal to it. The id is empty when nothing is stored, which leads on to creating a speaker.
    if (closest.id && closest.distance < threshold.value_or(speakerThreshold)) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        return find(*closest.id);
    }
    // The minimum applies to founding a speaker; a short segment that matched has already been
    // handled above. The negated comparison also refuses a NaN duration.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + shortestFloatDecimal(speechDuration) +
                      "s) to create new speaker");
        return nullptr;
    }
    // Skip numbers whose key is already taken (loaded or upserted records), and never count past the
    // largest 64-bit value.
    std::int64_t number = nextSpeakerId_;
    while (number < largestId && hasSpeaker(std::to_string(number))) ++number;
    // Also catches a next number that has saturated, and so keeps the number + 1 below from
    // overflowing.
    if (number >= largestId) {
        logger_.error("Cannot create a new speaker: speaker numbers are exhausted");
        return nullptr;
    }
    const std::string id = std::to_string(number);
    // With 4 as the next number and "4" and "5" already stored, the new speaker becomes "6" and
    // the next number 7.
    nextSpeakerId_ = number + 1;
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    // Read once, so that the creation time, the update time and the time of the raw embedding are
    // identical.
    const Date created = now();
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration, created, created, false);
    speaker.addRawEmbedding(RawEmbedding(platform::foundation::makeUuidString(), normalized, created),
                            created);
    store(std::move(speaker));
    logger_.info("Created new speaker " + id +
                 " (distance to closest: " + shortestFloatDecimal(closest.distance) + ")");
    // Looked up again because the local speaker was moved into the records.
    return find(id);
}

// Scans every record and returns the nearest, or no id with an infinite distance when there is
// none. The embedding's sum of squares is worked out once and passed to each comparison.
SpeakerManager::SpeakerMatch SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    SpeakerMatch best{std::nullopt, infinity};
    const Speaker* winner = nullptr;
    const float squares = platform::accelerate::svesq(embedding.data(), embedding.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const float distance =
            SpeakerUtilities::cosineDistance(embedding, squares, records_[i].currentEmbedding);
        // The strict comparison keeps the earlier stored speaker on a tie and ignores NaN and
        // infinite distances, so such a record cannot win.
        if (distance < best.distance) {
            best.distance = distance;
            winner = &records_[i];
        }
    }
    if (winner != nullptr) best.id = winner->id;
    return best;
}

// Has two levels. Below embeddingThreshold the match is close enough to feed the stored embedding;
// otherwise just the duration and the time move on. With a speaker threshold of 0.65 and an
// embedding threshold of 0.45, a distance of 0.5 counts as the same speaker but leaves its
// embedding alone.
void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding,
                                           float duration, float distance) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    if (distance < embeddingThreshold) {
        // Compares squares, so 0.01 means a length of 0.1. An embedding at or below that leaves
        // the record untouched, including its duration.
        if (platform::accelerate::svesq(embedding.data(), embedding.size()) > 0.01f)
            speaker->updateMainEmbedding(duration, embedding, platform::foundation::makeUuidString(), 0.9f,
                                         now());
        return;
    }
    speaker->duration += duration;
    speaker->updatedAt = now();
}

// Sets the flag that resets, removals, merges and loading consult when their caller asks to spare
// permanent speakers. The flag alone does not protect a record from a call that does not ask.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    Speaker* speaker = find(id);
    if (speaker == nullptr) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
}

// Clears every flag without logging, after which no record is spared by the permanence checks.
void SpeakerManager::resetPermanentFlags() {
    for (auto& record : records_) record.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  std::optional<std::string> mergedName, bool stopIfPermanent) {
    // Merging a speaker into itself would end with erasing the one record that holds it.
    if (sourceId == destinationId) return;
    const Speaker* source = find(sourceId);
    Speaker* destination = find(destinationId);
    if (source == nullptr || destination == nullptr) return;
    // Just the source is tested, since it is the one that disappears; a permanent destination may
    // still take in another speaker.
    if (stopIfPermanent && source->isPermanent) return;
    // Must come before the erase: both pointers go into the records, and erasing shifts them.
    destination->mergeWith(*source, std::move(mergedName), now());
    erase(sourceId);
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const Speaker* speaker = find(id);
    // Permanent and unknown speakers get separate warnings, so the log tells why nothing was
    // removed.
    if (keepIfPermanent && speaker != nullptr && speaker->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (speaker == nullptr) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    // The id may be the stored record's own, which goes with the record.
    const std::string removed = id;
    erase(removed);
    logger_.info("Removing speaker: " + removed);
}

// Removes speakers last updated strictly before the date; one updated exactly then stays. The ids
// are gathered first because erasing shifts the records under a running loop.
void SpeakerManager::removeSpeakersInactive(Date date, bool keepIfPermanent) {
    std::vector<std::string> removed;
    for (const auto& record : records_)
        if (record.updatedAt < date && !(keepIfPermanent && record.isPermanent)) removed.push_back(record.id);
    for (const auto& id : removed) {
        erase(id);
        logger_.info("Removing speaker " + id + " due to inactivity");
    }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    if (std::isnan(seconds)) return;  // no time is earlier than an unknown one
    // Worked out in double seconds and clamped, so a huge span selects everything or nothing
    // instead of overflowing the clock's range.
    const double nowSeconds = std::chrono::duration<double>(now().time_since_epoch()).count();
    // A speaker is inactive when its last update lies before this point: at 1000 s with a span of
    // 300 s, that is 700 s. A negative span puts the cutoff in the future.
    const double cutoff = nowSeconds - seconds;
    const double earliest = std::chrono::duration<double>(Date::min().time_since_epoch()).count();
    const double latest = std::chrono::duration<double>(Date::max().time_since_epoch()).count();
    Date date;
    // A huge span ends at the earliest date, before which nothing lies, so nothing is removed. A
    // hugely negative one ends at the latest date and selects practically everything. The margin
    // of one second allows for the rounding of the limits to double, since casting a value beyond
    // the clock's range would overflow.
    if (cutoff <= earliest + 1)
        date = Date::min();
    else if (cutoff >= latest - 1)
        date = Date::max();
    else
        date = Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(cutoff)));
    removeSpeakersInactive(date, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate,
                                    bool keepIfPermanent) {
    // Works from a copy of the ids, because erasing shifts the records and a loop over them would
    // skip some.
    std::vector<std::string> ids;
    ids.reserve(records_.size());
    for (const auto& record : records_) ids.push_back(record.id);
    for (const auto& id : ids) {
        const Speaker* speaker = find(id);
        // The predicate is asked about permanent speakers too; their protection is applied to its
        // answer afterwards.
        if (speaker == nullptr || !predicate(*speaker)) continue;
        if (keepIfPermanent && speaker->isPermanent) continue;
        erase(id);
        logger_.info("Removing speaker " + id + " based on predicate");
    }
}

// Passes every field on, so the stored name and times are replaced rather than left or defaulted,
// while the permanent flag follows the rule of the longer form.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// Updates the record with this id or inserts a new one. A missing update time becomes the current
// time in both cases, whereas createdAt is used for a new record alone: an existing one keeps its
// creation time.
void SpeakerManager::upsertSpeaker(const std::string& id, std::optional<std::string> name,
                                   std::span<const float> currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt,
                                   bool isPermanent) {
    const Date current = now();
    if (Speaker* stored = find(id)) {
        stored->currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
        stored->duration = duration;
        stored->rawEmbeddings = std::move(rawEmbeddings);
        stored->updateCount = updateCount;
        stored->updatedAt = updatedAt.value_or(current);
        // Without a name the stored one stays.
        if (name) stored->name = std::move(*name);
        // An update can set the flag but not clear it; that takes revokePermanence or
        // resetPermanentFlags.
        if (isPermanent) stored->isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    // A new record without a name is called by its id.
    Speaker speaker(id, name ? std::move(*name) : id, currentEmbedding, duration, createdAt.value_or(current),
                    updatedAt.value_or(current), isPermanent);
    speaker.updateCount = updateCount;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    store(std::move(speaker));
    // Keeps the numbering ahead of inserted numeric ids, and the max keeps it from going back.
    // With 4 as the next number, inserting "10" makes it 11, while "2" or a name such as "anna"
    // leaves it at 4.
    if (const auto value = parseNumericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *value);
        nextSpeakerId_ = std::max(nextSpeakerId_, successor(*value));
    }
    logger_.info("Inserted new speaker: " + id);
}

// Looks up without changing anything. A distance equal to the threshold counts as a match here,
// though assign would not accept it.
SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                         std::optional<float> threshold) const {
    const auto closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    // Beyond the threshold the nearest distance is not passed on; the result looks the same as for
    // an empty database.
    return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<std::pair<std::string, float>> matches;
    const float squares = platform::accelerate::svesq(embedding.data(), embedding.size());
    for (const auto& record : records_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, squares, record.currentEmbedding);
        if (distance <= limit) matches.emplace_back(record.id, distance);
    }
    // Nearest first; the stable sort leaves speakers at equal distance in stored order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

// The ids come in stored order, unlike those of speakerIds, which are sorted.
std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& record : records_)
        if (predicate(record)) ids.push_back(record.id);
    return ids;
}

// Compares every two records once, so the work grows with the square of their number. The sum of
// squares of the first record is reused along its row.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(
    std::optional<float> threshold, bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const Speaker& first = records_[i];
        const float squares =
            platform::accelerate::svesq(first.currentEmbedding.data(), first.currentEmbedding.size());
        for (std::size_t j = i + 1; j < records_.size(); ++j) {
            const Speaker& second = records_[j];
            // Tested before the distance, so the log line appears for two permanent speakers
            // however far apart they are.
            if (excludeIfBothPermanent && first.isPermanent && second.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + first.id + " and " + second.id +
                             " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(first.currentEmbedding, squares, second.currentEmbedding) <
                limit) {
                // Puts a permanent speaker in second place. If neither is permanent, the one
                // stored earlier takes that place. Passed to mergeSpeaker in this order, the
                // second one is the record that remains.
                if (second.isPermanent)
                    pairs.push_back({first.id, second.id});
                else
                    pairs.push_back({second.id, first.id});
            }
        }
    }
    return pairs;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    ids.reserve(records_.size());
    for (const auto& record : records_) ids.push_back(record.id);
    // Sorted as text, so "10" comes before "2".
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids;
    for (const auto& record : records_)
        if (record.isPermanent) ids.push_back(record.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Returns copies keyed and ordered by id, so changing the map does not touch the database.
std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::map<std::string, Speaker> all;
    for (const auto& record : records_) all.emplace(record.id, record);
    return all;
}

// Returns a copy; a change to it reaches the database just through upsertSpeaker or another call
// that stores it.
std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const Speaker* speaker = find(id);
    if (speaker == nullptr) return std::nullopt;
    return *speaker;
}

}  // namespace aurelon
