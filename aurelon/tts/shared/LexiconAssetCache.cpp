/*
 * Loads one pronunciation lexicon, from the derived sidecar when one fits the JSON bytes and token
 * set, else by streaming the JSON through a handler that drops unwanted tokens as they arrive.
 * Either way the result becomes an immutable pair of maps behind a shared pointer, which readers
 * copy under the mutex and then use without it. Refusals by the handler travel as PayloadError,
 * and ensureLoaded turns them into TTSError.
 */
#include "aurelon/tts/shared/LexiconAssetCache.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/MappedFile.h"
#include "aurelon/tts/shared/LexiconDerivedCache.h"
#include "aurelon/tts/shared/TTSError.h"
#include "platform/foundation/BoundedJson.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

AppLogger logger() {
    return AppLogger("LexiconAssetCache");
}

// Why a lexicon JSON was refused; its text becomes the description of the load failure.
struct PayloadError {
    std::string description;
};

// Reads the lexicon JSON event by event straight into the two filtered maps (the record the file
// holds, with the members "lower" and "caseSensitive"), so no document of the whole file is ever
// built. Values of other members are skipped, however they look, as long as they are not nested
// deeper than any JSON the library reads.
class CachePayload {
public:
    explicit CachePayload(const PhonemeTokenSet& allowedTokens) : allowed_(allowedTokens) {}

    // Callable on an rvalue only, since it moves the maps out and leaves the reader spent. A
    // handler that returns false ends the parse at once, with its reason in error_.
    LexiconMaps read(std::string_view text) && {
        const bool parsed = json::sax_parse(text.begin(), text.end(), this);
        if (!parsed) throw PayloadError{error_.empty() ? "the lexicon JSON is malformed" : error_};
        // A member that never appeared would otherwise pass for an empty map.
        for (const auto& [seen, member] :
             {std::pair{sawLower_, "lower"}, std::pair{sawCaseSensitive_, "caseSensitive"}})
            if (!seen) throw PayloadError{std::string("the lexicon JSON has no \"") + member + "\" member"};
        return std::move(maps_);
    }

    // Events of the parser.
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }

    // In {"lower": {"cat": ["k"]}} the top object is depth 1, the section depth 2 and the token
    // array depth 3, so a string at depth 3 is a token. A token outside the allowed set is dropped
    // and its word stays.
    bool string(json::string_t& value) {
        if (skipping_ || depth_ < 3) return scalar();
        if (allowed_.count(value) != 0) tokens_.push_back(std::move(value));
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(json::string_t& key) {
        if (skipping_) return true;
        // Outside a skipped value, a key not at depth 1 is a word at depth 2, because open()
        // refuses objects any deeper.
        if (depth_ == 1)
            member_ = std::move(key);
        else
            word_ = std::move(key);
        return true;
    }

    bool end_object() { return close(); }

    bool end_array() {
        // Must run before close() lowers the depth. The word is stored even when no token
        // survived, and a word repeated within a section keeps its last tokens.
        if (!skipping_ && depth_ == 3) section_->insert_or_assign(std::move(word_), std::move(tokens_));
        return close();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        error_ = failure.what();
        return false;
    }

private:
    bool wrongShape() {
        error_ = "\"" + member_ + "\" is not an object of string arrays";
        return false;
    }

    // A value that is neither an object nor an array.
    bool scalar() {
        if (skipping_) return true;
        if (depth_ == 0) return refuseTopLevel();
        // A plain value directly under the top object is fine for "version" but not for "lower".
        if (depth_ == 1) return isSection() ? wrongShape() : true;
        return wrongShape();
    }

    bool refuseTopLevel() {
        error_ = "the lexicon JSON is not an object";
        return false;
    }

    bool isSection() const { return member_ == "lower" || member_ == "caseSensitive"; }

    bool open(bool object) {
        // Counted while skipping too, so that close() can find where the skipped value ends and
        // the depth limit also covers ignored members.
        if (++depth_ > platform::foundation::kMaxJsonDepth) {
            error_ = "the lexicon JSON is nested too deeply";
            return false;
        }
        if (skipping_) return true;
        switch (depth_) {
            case 1:
                return object ? true : refuseTopLevel();
            case 2:
                if (!isSection()) {
                    // Another member's value: skipped until its container closes.
                    skipping_ = true;
                    // The depth that close() falls back to when this value ends: {"version": {"a":
                    // [1]}} goes 2, 3, 2, 1 and skipping stops at 1.
                    skipBase_ = 1;
                    return true;
                }
                if (!object) return wrongShape();
                // A member given twice counts as given last.
                section_ = member_ == "lower" ? &maps_.lower : &maps_.caseSensitive;
                section_->clear();
                (member_ == "lower" ? sawLower_ : sawCaseSensitive_) = true;
                return true;
            case 3:
                if (object) return wrongShape();
                // Needed because end_array() has moved from the vector, which leaves its content
                // unspecified.
                tokens_.clear();
                return true;
            // Depth 4 and below: a container inside a token array, such as {"a": [["k"]]}.
            default:
                return wrongShape();
        }
    }

    bool close() {
        --depth_;
        if (skipping_ && depth_ == skipBase_) skipping_ = false;
        return true;
    }

    // Held by reference, so the caller's set must outlive the reader.
    const PhonemeTokenSet& allowed_;
    LexiconMaps maps_;
    // Points into maps_. Opening a section sets it before any token array inside can end and use
    // it.
    PronunciationMap* section_ = nullptr;
    std::size_t depth_ = 0;
    bool skipping_ = false;
    std::size_t skipBase_ = 0;
    bool sawLower_ = false;
    bool sawCaseSensitive_ = false;
    std::string member_;
    std::string word_;
    std::vector<std::string> tokens_;
    std::string error_;
};

// One shared instance for caches without a lexicon. It keeps maps_ from ever being null, so
// lexicons() can be used before a load.
std::shared_ptr<const LexiconMaps> emptyMaps() {
    static const auto empty = std::make_shared<const LexiconMaps>();
    return empty;
}

}  // namespace

LexiconAssetCache::LexiconAssetCache() : maps_(emptyMaps()) {}

std::string LexiconAssetCache::englishFileName(bool british) {
    return british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json";
}

void LexiconAssetCache::ensureLoaded(const fs::path& kokoroDirectory, const PhonemeTokenSet& allowedTokens,
                                     const std::string& fileName) {
    // Held through the whole read and parse: a second caller waits and then finds the lexicon
    // loaded, and lexicons() waits as well.
    std::lock_guard lock(mutex_);
    // Once loaded, an instance keeps its lexicon: no file is read again, whatever the maps hold.
    if (isLoaded_) return;

    const fs::path jsonURL = kokoroDirectory / fileName;
    // With an error_code the query does not throw, which matters because it runs outside the try
    // below.
    std::error_code missing;
    if (!fs::exists(jsonURL, missing))
        throw TTSError::processingFailed("Missing lexicon cache (expected " + fileName + ")");

    try {
        std::shared_ptr<const platform::foundation::MappedFile> jsonBytes = platform::foundation::MappedFile::map(jsonURL);
        const LexiconDerivedCache::Key key(jsonBytes->bytes(), allowedTokens);
        const fs::path derivedURL = LexiconDerivedCache::url(jsonURL, key);
        // A sidecar with an empty "lower" counts as a miss, so the JSON path gets to report that
        // case.
        if (auto derived = LexiconDerivedCache::load(derivedURL, key); derived && !derived->lower.empty()) {
            jsonBytes.reset();
            // Counted before the maps are moved away on the next line.
            const std::size_t entries = derived->lower.size();
            maps_ = std::make_shared<const LexiconMaps>(std::move(*derived));
            isLoaded_ = true;
            lastSource_ = Source::derivedCache;
            logger().info("Loaded lexicon cache: " + std::to_string(entries) + " entries (derived " +
                          derivedURL.filename().string() + ")");
            return;
        }

        const std::string_view text(reinterpret_cast<const char*>(jsonBytes->data()), jsonBytes->size());
        LexiconMaps filtered = CachePayload(allowedTokens).read(text);
        // The maps own their strings by now, so the mapping can go before the sidecar is written.
        jsonBytes.reset();
        if (filtered.lower.empty())
            throw TTSError::processingFailed(fileName + " had no entries within the allowed token set");

        auto maps = std::make_shared<const LexiconMaps>(std::move(filtered));
        maps_ = maps;
        isLoaded_ = true;
        lastSource_ = Source::json;
        logger().info("Loaded lexicon cache: " + std::to_string(maps->lower.size()) + " entries");
        // Stored under the key that load() takes above, so another instance with the same bytes
        // and tokens finds it.
        LexiconDerivedCache::write(*maps, key, derivedURL);
    } catch (const TTSError&) {
        // The empty "lower" error already has its final text, and nothing was stored before it, so
        // it passes without a prefix or a reset().
        throw;
    } catch (const PayloadError& failure) {
        reset();
        throw TTSError::processingFailed("Failed to load lexicon cache: " + failure.description);
    } catch (const std::exception& failure) {
        reset();
        throw TTSError::processingFailed("Failed to load lexicon cache: " + std::string(failure.what()));
    }
}

// Expects mutex_ to be held; locking it here would deadlock, as std::mutex is not recursive.
// lastSource_ stays, since it tells of the last success.
void LexiconAssetCache::reset() {
    maps_ = emptyMaps();
    isLoaded_ = false;
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    // Guards the copy of the pointer; the maps behind it are const and need no lock.
    std::lock_guard lock(mutex_);
    return Lexicons(maps_);
}

std::optional<LexiconAssetCache::Source> LexiconAssetCache::lastSource() const {
    std::lock_guard lock(mutex_);
    return lastSource_;
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace aurelon
