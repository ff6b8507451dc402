#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

struct SendableSpeaker;

// One embedding taken from one segment, kept in a speaker's recent history.
struct RawEmbedding {
    using Date = std::chrono::system_clock::time_point;

    std::string segmentId;  // a UUID in its canonical upper-case text form
    std::vector<float> embedding;
    Date timestamp;

    // Stores the embedding brought to unit length.
    RawEmbedding(std::string segmentId, std::span<const float> embedding, Date timestamp);

    // The entry exactly as given, without normalising: what reading a stored form produces.
    static RawEmbedding stored(std::string segmentId, std::vector<float> embedding, Date timestamp);

private:
    RawEmbedding() = default;
};

// A known voice of the speaker database. A value: every operation changes the copy it is called on.
// Operations that stamp a time take `now` so a caller can supply its own clock.
struct Speaker {
    using Date = std::chrono::system_clock::time_point;

    // The most raw embeddings addRawEmbedding keeps and a merge leaves.
    static constexpr std::size_t rawEmbeddingCapacity = 50;

    std::string id;  // the key in the speaker database; not changed by any operation
    std::string name;
    std::vector<float> currentEmbedding;  // kept at unit length by every operation here
    float duration = 0;                   // seconds of speech
    Date createdAt;
    Date updatedAt;  // last change of the main embedding or of the speech total
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first, at most 50 unless a longer list was given
    bool isPermanent = false;

    // Without an id the record gets a fresh upper-case UUID text; without a name, the id. Missing
    // dates are the current time. The embedding is stored at unit length.
    Speaker(std::optional<std::string> id, std::optional<std::string> name,
            std::span<const float> currentEmbedding, float duration = 0,
            std::optional<Date> createdAt = std::nullopt, std::optional<Date> updatedAt = std::nullopt,
            bool isPermanent = false);

    // Folds a segment's embedding in: appended to the raw history (evicting the oldest at capacity),
    // the main embedding rebuilt as the history's mean and blended as alpha x mean + (1 - alpha) x
    // embedding; the speech total, updatedAt and updateCount advance. An embedding whose sum of
    // squares is not a finite number above 0.01 changes nothing at all.
    void updateMainEmbedding(float duration, std::span<const float> embedding, const std::string& segmentId,
                             float alpha, Date now = std::chrono::system_clock::now());
    // Appends to the raw history (removing one entry from the front when it holds 50 or more) and
    // rebuilds the main embedding; refused like updateMainEmbedding's embedding.
    void addRawEmbedding(RawEmbedding raw, Date now = std::chrono::system_clock::now());
    // The main embedding becomes the unit-length mean of the raw embeddings as long as the first;
    // others are skipped. Nothing happens for an empty history or an empty first entry.
    void recalculateMainEmbedding(Date now = std::chrono::system_clock::now());
    // Absorbs the other record's history (the 50 newest, newest first, when the two hold more),
    // speech total and update count; id, createdAt and isPermanent stay.
    void mergeWith(const Speaker& other, std::optional<std::string> keepName = std::nullopt,
                   Date now = std::chrono::system_clock::now());
    // Removes the first raw embedding of the segment and rebuilds the main embedding from the rest.
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId,
                                                   Date now = std::chrono::system_clock::now());

    SendableSpeaker toSendable() const;

    // Records are the same speaker when their ids are equal, whatever else they hold.
    bool operator==(const Speaker& other) const { return id == other.id; }
};

// A read-only snapshot of a speaker for user interfaces, with a numeric id.
struct SendableSpeaker {
    using Date = std::chrono::system_clock::time_point;

    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    Date createdAt;
    Date updatedAt;

    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    Date createdAt, Date updatedAt);
    // The id is the speaker's id read as a decimal integer ("7", "+7", "-3"); any other id (empty,
    // other characters, out of range) maps to a hash of its text that is the same in every run and
    // never negative.
    explicit SendableSpeaker(const Speaker& speaker);

    // The name, or "Speaker #" and the id when the name is empty.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

// The id read as a signed 64-bit decimal integer: an optional "+" or "-", then one or more ASCII
// digits and nothing else, within range. Nothing for any other text.
std::optional<std::int64_t> parseNumericSpeakerId(std::string_view id);

// How known speakers loaded into the speaker database meet records with the same id.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace aurelon

template <>
struct std::hash<aurelon::Speaker> {
    std::size_t operator()(const aurelon::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id);
    }
};

template <>
struct std::hash<aurelon::SendableSpeaker> {
    std::size_t operator()(const aurelon::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
