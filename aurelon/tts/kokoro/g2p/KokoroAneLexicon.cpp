/*
 * Loads a pronunciation lexicon in one step: the file's text is parsed under the bounded JSON
 * reader, the shape of each used part is checked, and the maps are filled in a local object. The
 * helpers throw plain errors that state only the reason, and load turns them into the engine's
 * error type with the file name in front. Because the object is returned only after the last
 * check, a failure leaves no half-filled lexicon.
 */
#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace {

using Json = nlohmann::json;

// A present, non-null member of the top-level object, or null.
const Json* member(const Json& object, const char* key) {
    // Treating null as missing lets one pointer test serve both the required and the optional
    // keys. The pointer refers into the caller's object and is valid only while that lives.
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string joinedTokens(const Json& tokens, const std::string& key, const std::string& word) {
    if (!tokens.is_array())
        throw std::runtime_error("the pronunciation of \"" + word + "\" in \"" + key + "\" is not an array");
    // An empty array is accepted and yields an empty string, so the word keeps an entry with
    // nothing to pronounce.
    std::string joined;
    for (const Json& token : tokens) {
        if (!token.is_string())
            throw std::runtime_error("the pronunciation of \"" + word + "\" in \"" + key +
                                     "\" holds a value that is not a string");
        joined += token.get_ref<const std::string&>();
    }
    return joined;
}

std::unordered_map<std::string, std::string> pronunciations(const Json& object, const std::string& key) {
    if (!object.is_object()) throw std::runtime_error("\"" + key + "\" is not an object");
    std::unordered_map<std::string, std::string> map;
    map.reserve(object.size());
    for (const auto& [word, tokens] : object.items()) map.emplace(word, joinedTokens(tokens, key, word));
    return map;
}

KokoroAneLexicon decode(const std::string& text) {
    const Json json = platform::foundation::parseBoundedJsonOrThrow(text);
    if (!json.is_object()) throw std::runtime_error("the file is not a JSON object");
    const Json* lower = member(json, "lower");
    if (!lower) throw std::runtime_error("the key \"lower\" is missing");
    KokoroAneLexicon lexicon;
    lexicon.lower = pronunciations(*lower, "lower");
    if (const Json* caseSensitive = member(json, "caseSensitive"))
        lexicon.caseSensitive = pronunciations(*caseSensitive, "caseSensitive");
    if (const Json* hAspire = member(json, "hAspire")) {
        if (!hAspire->is_array()) throw std::runtime_error("\"hAspire\" is not an array");
        // Repeated words collapse in the set, so duplicates in the file are harmless.
        for (const Json& word : *hAspire) {
            if (!word.is_string()) throw std::runtime_error("\"hAspire\" holds a value that is not a string");
            lexicon.hAspireWords.insert(word.get<std::string>());
        }
    }
    return lexicon;
}

}  // namespace

KokoroAneLexicon KokoroAneLexicon::load(const std::filesystem::path& file) {
    try {
        return decode(platform::foundation::readFile(file));
    } catch (const std::exception& error) {
        // Read, parse and shape errors all end here; only the file name goes into the message, not
        // its directory.
        throw KokoroAneError::inputProcessingFailed("Failed to load lexicon cache " +
                                                    file.filename().string() + ": " + error.what());
    }
}

}  // namespace aurelon
