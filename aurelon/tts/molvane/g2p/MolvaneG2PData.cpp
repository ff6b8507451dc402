/*
 * Turns JSON text holding vocabularies, number words and lexicons into lookup tables, then uses
 * them to write a word as model input ids and to spell output ids back as text. `load` reads the
 * file and hands its content to `parse`, which lets `build` check the layout and move the strings
 * out of the document, then checks the required tags and derives the lower-cased English tables.
 * Layout errors travel as LayoutError inside the file and leave `parse` as corruptedModel. `row`
 * and `decode` only read the filled tables, so they change nothing between calls.
 */
#include "aurelon/tts/molvane/g2p/MolvaneG2PData.h"

#include <algorithm>
#include <array>
#include <exception>

#include <nlohmann/json.hpp>

#include "aurelon/tts/molvane/MolvaneError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;
using nlohmann::json;

// A fault in the file's layout; its text becomes the underlying description of corruptedModel.
struct LayoutError {
    std::string text;
};

std::string inQuotes(std::string_view key) {
    std::string text(1, '"');
    text.append(key).push_back('"');
    return text;
}

// "<" + code + ">", the model's tag of a language.
std::string languageTag(MolvaneLanguage language) {
    std::string tag(1, '<');
    tag.append(language.rawValue()).push_back('>');
    return tag;
}

// Returns a reference into the document, so callers can move strings out of the tree itself. They
// pass a value already checked to be an object: on another JSON type `find` gives end(), and a
// wrong type would be reported as a missing member.
json& member(json& object, std::string_view key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) throw LayoutError{where + " has no member " + inQuotes(key)};
    return *found;
}

json& objectAt(json& value, const std::string& where) {
    if (!value.is_object()) throw LayoutError{where + " is not an object"};
    return value;
}

// An object of string to string, moved out of the document.
MolvaneG2PData::StringMap stringMap(json& value, const std::string& where) {
    // Checked first because `items()` also walks arrays, with the indices as keys; an array of
    // strings would otherwise pass as a table.
    objectAt(value, where);
    MolvaneG2PData::StringMap map;
    map.reserve(value.size());
    for (auto& [key, entry] : value.items()) {
        if (!entry.is_string()) throw LayoutError{where + "." + inQuotes(key) + " is not a string"};
        // The key of a JSON object is const and has to be copied; the value is moved, which leaves
        // the document's own string unspecified, so each table is converted once.
        map.insert_or_assign(key, std::move(entry.get_ref<std::string&>()));
    }
    return map;
}

std::vector<std::string> stringArray(json& value, const std::string& where) {
    if (!value.is_array()) throw LayoutError{where + " is not an array"};
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        json& entry = value[i];
        // The index makes the message exact: `"in":[1]` gives "vocab.in[0] is not a string".
        if (!entry.is_string()) throw LayoutError{where + "[" + std::to_string(i) + "] is not a string"};
        strings.push_back(std::move(entry.get_ref<std::string&>()));
    }
    return strings;
}

// The scalar of a text made of exactly one, or nothing.
std::optional<char32_t> singleScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t at = 0;
    const char32_t scalar = unicode::nextCodePoint(text, at);
    // `at` now stands behind the first scalar, so leftover bytes mean a second one. "e" + U+0301
    // has three bytes and stops at 1, which gives nothing; the composed "é" is two bytes read in
    // one step.
    if (at != text.size()) return std::nullopt;
    return scalar;
}

// The English word table keyed by lower-cased word, walked in the order of the canonically composed
// spellings, so that which mixed-case spelling supplies a value never depends on hashing.
MolvaneG2PData::StringMap lowercasedTable(const MolvaneG2PData::StringMap& words) {
    struct Entry {
        std::string composed;
        // Points into `words`, which stays unchanged while the entries are in use.
        const std::pair<const std::string, std::string>* pair;
    };
    std::vector<Entry> entries;
    entries.reserve(words.size());
    for (const auto& pair : words) entries.push_back({unicode::nfc(pair.first), &pair});
    // UTF-8 sorts bytewise in scalar order; equal compositions fall back to the spelling itself.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.composed != b.composed) return a.composed < b.composed;
        return a.pair->first < b.pair->first;
    });
    MolvaneG2PData::StringMap table;
    table.reserve(words.size());
    for (const Entry& entry : entries) {
        std::string lower = unicode::lowercased(entry.pair->first);
        // Several spellings can fold to one key; the first in sorted order has already settled it.
        if (table.contains(lower)) continue;
        // Capitals sort before small letters, so "Paris" comes up before "paris". Looking the
        // lower-cased form up in `words` itself still lets "paris" supply the value, as its own
        // turn would come too late.
        const auto own = words.find(lower);
        const std::string& value = own != words.end() ? own->second : entry.pair->second;
        table.emplace(std::move(lower), value);
    }
    return table;
}

// Checks that the three sections are objects before converting their content, and consumes the
// document: its strings are moved into the result.
MolvaneG2PData build(json& document) {
    MolvaneG2PData data;
    objectAt(document, "the file");
    json& vocab = objectAt(member(document, "vocab", "the file"), "vocab");
    json& numbers = objectAt(member(document, "numbers", "the file"), "numbers");
    json& lexicon = objectAt(member(document, "lexicon", "the file"), "lexicon");

    const std::vector<std::string> in = stringArray(member(vocab, "in", "vocab"), "vocab.in");
    data.outputs = stringArray(member(vocab, "out", "vocab"), "vocab.out");
    // Ids are 32-bit signed integers, so the size is bounded before positions are narrowed to
    // them.
    if (in.size() > static_cast<std::size_t>(INT32_MAX)) throw LayoutError{"vocab.in has too many entries"};
    // An entry's position in the array is its id, so empty and duplicate entries still take up a
    // number.
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        if (const auto scalar = singleScalar(in[i])) {
            // Assigning through operator[] is what lets a later duplicate win: with "a" at
            // positions 1 and 2, the id becomes 2. `specials` below behaves the same way.
            data.inputs[*scalar] = index;
        } else {
            data.specials[in[i]] = index;
        }
    }

    // The code is not compared with the known languages. It also goes into the path of an error,
    // as in "numbers.fr is not an object".
    for (auto& [code, table] : numbers.items())
        data.numbers.emplace(code, stringMap(table, "numbers." + code));
    for (auto& [code, entry] : lexicon.items()) {
        const std::string where = "lexicon." + code;
        objectAt(entry, where);
        MolvaneG2PData::Lexicon converted;
        // "w" and "c" are both required of each language, though either may be an empty object.
        converted.words = stringMap(member(entry, "w", where), where + ".w");
        converted.inContext = stringMap(member(entry, "c", where), where + ".c");
        data.lexicon.emplace(code, std::move(converted));
    }
    return data;
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and shared afterwards.
// The language tags come from allCases(), so a language added there also becomes required of the
// file.
const std::vector<std::string>& MolvaneG2PData::requiredSymbols() {
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> list;
        for (const MolvaneLanguage language : MolvaneLanguage::allCases())
            list.push_back(languageTag(language));
        for (const char* fixed : {"<pad>", "<s1>", "<s2>", "<unk>"}) list.emplace_back(fixed);
        return list;
    }();
    return symbols;
}

MolvaneG2PData MolvaneG2PData::load(const std::filesystem::path& file) {
    const std::string fileName = file.filename().string();
    std::string text;
    try {
        text = platform::foundation::readFile(file);
    } catch (const std::exception& error) {
        throw MolvaneError::corruptedModel(fileName, error.what());
    }
    // Called outside the try block, so an error from `parse` goes out as it is and is not wrapped
    // a second time.
    return parse(text, fileName);
}

// Only LayoutError and the JSON library's exceptions are translated here; others, such as
// std::bad_alloc, pass through. The result is declared before the try block because the checks
// after it still work on it.
MolvaneG2PData MolvaneG2PData::parse(std::string_view text, const std::string& fileName) {
    MolvaneG2PData data;
    try {
        json document = platform::foundation::parseBoundedJsonOrThrow(text);
        data = build(document);
    } catch (const LayoutError& error) {
        throw MolvaneError::corruptedModel(fileName, error.text);
    } catch (const json::exception& error) {
        throw MolvaneError::corruptedModel(fileName, error.what());
    }
    // A tag has several scalars, so `build` files it under `specials`, the only map searched here.
    // Layout errors come before this check, so a missing tag is reported only for a well-formed
    // file.
    for (const std::string& symbol : requiredSymbols()) {
        if (!data.specials.contains(symbol))
            throw MolvaneError::corruptedModel(fileName, "symbol " + symbol + " missing");
    }
    // A language without a lexicon gets no entry at all, not an empty table, so callers have to
    // look it up with `find` or `contains`.
    for (const char* code : {"en-us", "en-gb"}) {
        const auto found = data.lexicon.find(std::string_view(code));
        if (found != data.lexicon.end())
            data.englishLowercased.emplace(code, lowercasedTable(found->second.words));
    }
    return data;
}

std::vector<std::int32_t> MolvaneG2PData::row(MolvaneLanguage language, std::string_view before,
                                              std::string_view word, std::string_view after) const {
    const auto special = [this](std::string_view name, std::int32_t fallback) {
        const auto found = specials.find(name);
        return found != specials.end() ? found->second : fallback;
    };
    // Resolved first because the other lookups fall back to it; 0 is used only for data that did
    // not pass the tag check of `parse`.
    const std::int32_t unk = special("<unk>", 0);
    const auto scalarId = [&](char32_t scalar) {
        const auto found = inputs.find(scalar);
        return found != inputs.end() ? found->second : unk;
    };
    const auto contextId = [&](std::string_view context) {
        const auto scalar = singleScalar(context);
        // A context is looked up as given, without the lower-casing the word gets, so "A" and "a"
        // may yield different ids.
        return scalar ? scalarId(*scalar) : unk;
    };

    std::vector<std::int32_t> ids;
    // Five ids frame the word, and its byte count is at least its scalar count. This is only a
    // capacity hint: the vector grows if lower-casing adds scalars.
    ids.reserve(5 + std::min<std::size_t>(word.size(), 60));
    ids.push_back(special(languageTag(language), unk));
    ids.push_back(contextId(before));
    ids.push_back(special("<s1>", unk));
    // Lower-casing comes before the cut, so the limit of 60 counts the lower-cased scalars, and
    // `nextCodePoint` moves `at` on by whole scalars.
    const std::string lower = unicode::lowercased(word);
    std::size_t at = 0;
    for (int taken = 0; taken < 60 && at < lower.size(); ++taken)
        ids.push_back(scalarId(unicode::nextCodePoint(lower, at)));
    ids.push_back(special("<s2>", unk));
    ids.push_back(contextId(after));
    return ids;
}

std::string MolvaneG2PData::decode(std::span<const std::int32_t> ids) const {
    std::string text;
    // Starting from the blank drops nothing, since id 0 is not spelled anyway.
    std::int32_t previous = 0;
    for (const std::int32_t id : ids) {
        // The test for `id > 0` also keeps a negative id from becoming a huge index in the cast.
        if (id != previous && id > 0 && static_cast<std::size_t>(id) < outputs.size())
            text += outputs[static_cast<std::size_t>(id)];
        // Updated for skipped ids too, so a blank separates repeats: 5, 5, 0, 5 spells output 5
        // twice.
        previous = id;
    }
    return text;
}

}  // namespace aurelon
