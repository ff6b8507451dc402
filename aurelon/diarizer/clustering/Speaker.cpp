/*
 * Maintains speaker records whose main embedding is derived from a short history of segment
 * embeddings. New segments pass an energy gate, enter the history and trigger a rebuild of the
 * mean; merging and removing entries end in the same rebuild. Folding in a segment adds one more
 * step, a blend of that mean with the new embedding, so it has to follow the rebuild. Snapshots
 * copy a record and turn its text id into a number, by parsing where possible and by hashing
 * otherwise.
 */
#include "aurelon/diarizer/clustering/Speaker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {
namespace {

// An embedding carries enough energy to fold into a record when its sum of squares is a finite
// number above 0.01. An infinite sum would normalise to NaNs and spoil the record for good.
bool passesEnergyGate(std::span<const float> embedding) {
    const float energy = platform::accelerate::svesq(embedding.data(), embedding.size());
    return std::isfinite(energy) && energy > 0.01f;
}

// 64-bit FNV-1a with the sign bit cleared: the same number for the same text in every run.
std::int64_t stableTextHash(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Going through unsigned char keeps bytes above 127 from being sign-extended into the
        // upper bits, so the result does not depend on whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(hash &
                                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::optional<std::int64_t> parseNumericSpeakerId(std::string_view id) {
    std::string_view text = id;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars reads only a minus
    // Doubles as the index where the first digit has to stand: 1 after a minus, otherwise 0.
    const std::size_t minus = !text.empty() && text.front() == '-' ? 1 : 0;
    // One sign at most, and a digit right after it.
    if (minus == 1 && text.size() != id.size()) return std::nullopt;
    // The length test comes first, so a lone "-" or an empty text is refused before text[minus] is
    // read.
    if (text.size() <= minus || text[minus] < '0' || text[minus] > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over, as in "7a", stops the parse early, and 9223372036854775808 reports an
    // out-of-range error; both yield nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

RawEmbedding::RawEmbedding(std::string segmentId, std::span<const float> embedding, Date timestamp)
    : segmentId(std::move(segmentId)),
      embedding(VDSPOperations::l2Normalize(embedding)),
      timestamp(timestamp) {}

// Goes through the private default constructor because the public one would normalise the
// embedding and alter the stored numbers.
RawEmbedding RawEmbedding::stored(std::string segmentId, std::vector<float> embedding, Date timestamp) {
    RawEmbedding raw;
    raw.segmentId = std::move(segmentId);
    raw.embedding = std::move(embedding);
    raw.timestamp = timestamp;
    return raw;
}

// The default name reads this->id, not the parameter, whose text may already have been moved away.
// That relies on id being declared before name, since members are initialised in declaration
// order.
Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration, std::optional<Date> createdAt,
                 std::optional<Date> updatedAt, bool isPermanent)
    : id(id ? std::move(*id) : platform::foundation::makeUuidString()),
      name(name ? std::move(*name) : this->id),
      currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)),
      duration(duration),
      isPermanent(isPermanent) {
    // One clock reading serves both defaults, so a new record starts with equal dates.
    const Date now = std::chrono::system_clock::now();
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding,
                                  const std::string& segmentId, float alpha, Date now) {
    // Tested before anything is touched, so a refused segment adds no speech time and no update
    // count either.
    if (!passesEnergyGate(embedding)) return;
    const std::vector<float> unit = VDSPOperations::l2Normalize(embedding);
    // This replaces currentEmbedding with the history's mean, new segment included, so the blend
    // below starts from that mean and not from the former value. With an empty history the mean is
    // the segment's own embedding, whatever the record held before.
    addRawEmbedding(RawEmbedding(segmentId, unit, now), now);
    // With (1, 0) in the history, adding (0, 1) gives the mean (0.707, 0.707); alpha 0.9 then
    // blends to (0.636, 0.736), or (0.654, 0.757) at unit length. When the history's first entry
    // has another length the blend is skipped, but the speech total and count still advance.
    if (currentEmbedding.size() == unit.size()) {
        for (std::size_t i = 0; i < unit.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * unit[i];
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = now;
    if (updateCount < std::numeric_limits<std::int64_t>::max()) ++updateCount;
}

void Speaker::addRawEmbedding(RawEmbedding raw, Date now) {
    // Refusing before the eviction keeps a weak embedding from pushing out a stored one.
    if (!passesEnergyGate(raw.embedding)) return;
    // Removes a single entry, so a history that was given with 60 entries stays at 60.
    if (rawEmbeddings.size() >= rawEmbeddingCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(raw));
    recalculateMainEmbedding(now);
}

void Speaker::recalculateMainEmbedding(Date now) {
    // Leaves the main embedding and updatedAt as they were, so a record whose last raw embedding
    // is removed keeps its last known voice.
    if (rawEmbeddings.empty()) return;
    const std::size_t dimension = rawEmbeddings.front().embedding.size();
    if (dimension == 0) return;
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& raw : rawEmbeddings) {
        if (raw.embedding.size() != dimension) continue;
        platform::accelerate::vadd(sum.data(), raw.embedding.data(), sum.data(), dimension);
        ++count;
    }
    // The first entry matches its own length, so count is at least 1 here.
    for (float& value : sum) value /= static_cast<float>(count);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = now;
}

void Speaker::mergeWith(const Speaker& other, std::optional<std::string> keepName, Date now) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    if (combined.size() > rawEmbeddingCapacity) {
        // Stable sorting keeps this record's entries ahead of the other's when timestamps are
        // equal. Up to 50 entries are not sorted at all: the other's simply follow this record's.
        std::stable_sort(combined.begin(), combined.end(), [](const RawEmbedding& a, const RawEmbedding& b) {
            return a.timestamp > b.timestamp;
        });
        combined.erase(combined.begin() + rawEmbeddingCapacity, combined.end());
    }
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (keepName) name = std::move(*keepName);
    recalculateMainEmbedding(now);
    // Set again because the rebuild returns early, without a new date, when neither record has any
    // history. In that case the main embedding stays this record's own.
    updatedAt = now;
    // Counts read from stored forms may be anything; saturate instead of overflowing.
    if (other.updateCount > 0 && updateCount > std::numeric_limits<std::int64_t>::max() - other.updateCount)
        updateCount = std::numeric_limits<std::int64_t>::max();
    else if (other.updateCount < 0 &&
             updateCount < std::numeric_limits<std::int64_t>::min() - other.updateCount)
        updateCount = std::numeric_limits<std::int64_t>::min();
    else
        updateCount += other.updateCount;
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId, Date now) {
    const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                 [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    // Moved out first, because erasing invalidates the iterator.
    RawEmbedding removed = std::move(*it);
    rawEmbeddings.erase(it);
    recalculateMainEmbedding(now);
    return removed;
}

SendableSpeaker Speaker::toSendable() const {
    return SendableSpeaker(*this);
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, Date createdAt, Date updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// "7" and "+7" both give 7, so different text ids can share a number. Parsed ids may be negative,
// hashed ones are not.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id(parseNumericSpeakerId(speaker.id).value_or(stableTextHash(speaker.id))),
      name(speaker.name),
      duration(speaker.duration),
      mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {}

std::string SendableSpeaker::label() const {
    return name.empty() ? "Speaker #" + std::to_string(id) : name;
}

}  // namespace aurelon
