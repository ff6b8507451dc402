#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aurelon/tts/shared/LexiconMaps.h"

namespace aurelon {

// One engine's English pronunciation lexicon, loaded once from a JSON file in the shared front-end
// folder and restricted to the phoneme tokens the engine's model accepts. After a JSON load the
// filtered lexicon is written beside the JSON as a binary sidecar (LexiconDerivedCache); later loads of
// the same JSON bytes with the same tokens read the sidecar instead of parsing the JSON.
//
// The JSON is one object with the members "lower" and "caseSensitive", each an object from a word to
// the array of its phoneme tokens; other members are ignored.
//
// An actor: one operation at a time.
class LexiconAssetCache {
public:
    enum class Source { json, derivedCache };

    // The two maps as they were when asked for; cheap to copy, unaffected by later loads.
    class Lexicons {
    public:
        explicit Lexicons(std::shared_ptr<const LexiconMaps> maps) : maps_(std::move(maps)) {}
        // Entries looked up by the lower-cased word (the JSON's "lower").
        const PronunciationMap& word() const { return maps_->lower; }
        const PronunciationMap& caseSensitive() const { return maps_->caseSensitive; }
        // The same maps as shared pointers, for holders that keep them (never a copy of the entries).
        std::shared_ptr<const PronunciationMap> sharedWord() const { return {maps_, &maps_->lower}; }
        std::shared_ptr<const PronunciationMap> sharedCaseSensitive() const {
            return {maps_, &maps_->caseSensitive};
        }

    private:
        std::shared_ptr<const LexiconMaps> maps_;
    };

    LexiconAssetCache();

    // "gb_lexicon_cache.json" for British English, else "us_lexicon_cache.json".
    static std::string englishFileName(bool british);

    // Loads `kokoroDirectory` / `fileName` unless this instance has loaded a lexicon already, keeping
    // of each word's tokens those in `allowedTokens`, in order (a word may end with none). Throws
    // TTSError::processingFailed: "Missing lexicon cache (expected <fileName>)" when there is no file;
    // "<fileName> had no entries within the allowed token set" when "lower" is empty (both leave the
    // state as it was); "Failed to load lexicon cache: <why>" when the file cannot be read or is not a
    // lexicon, after emptying the maps. A sidecar that is missing, stale, damaged or unwritable costs a
    // JSON parse, never an error.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const PhonemeTokenSet& allowedTokens,
                      const std::string& fileName);

    // Two empty maps before a load.
    Lexicons lexicons() const;
    // Where the last successful load came from.
    std::optional<Source> lastSource() const;
    bool isLoaded() const;

private:
    void reset();

    mutable std::mutex mutex_;
    std::shared_ptr<const LexiconMaps> maps_;
    bool isLoaded_ = false;
    std::optional<Source> lastSource_;
};

}  // namespace aurelon
