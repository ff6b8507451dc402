/*
 * Builds the pronunciation tables from a compressed lexicon and a JSON file, then answers lookups
 * from them without changing them. The lexicon is inflated, checked as UTF-8 and split into rows,
 * whose text is packed into one buffer that the keys point into. The JSON is checked for shape as
 * a whole before the phrases, homographs, word sets and letter names are copied out of it. The
 * finished tables are stored in a shared pointer to const as the last step of construction, so a
 * load that throws leaves no half-built converter, and copies share one set.
 */
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2pResources.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2pTables.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using json = nlohmann::json;

VeskTtsError malformedAux() {
    return VeskTtsError::tokenizerFailed("malformed G2P aux JSON");
}

VeskTtsError cannotDecompress(const std::string& reason) {
    return VeskTtsError::tokenizerFailed("cannot decompress lexicon: " + reason);
}

// Calls visit(fields, count) for each non-empty line with its first eight TAB-separated fields
// (empty fields kept).
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
    // One array serves all lines, so slots at or past count still hold views from earlier lines; a
    // visitor must stop at count. Text after an eighth tab is dropped.
    std::string_view fields[8];
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.empty()) continue;
        std::size_t count = 0;
        std::size_t fieldStart = 0;
        while (count < 8) {
            const std::size_t tab = line.find('\t', fieldStart);
            // Without a tab the length is npos, which takes the rest of the line. A line "a", tab,
            // tab, "b" gives "a", "" and "b" with count 3.
            fields[count++] = line.substr(fieldStart, tab == std::string_view::npos ? tab : tab - fieldStart);
            if (tab == std::string_view::npos) break;
            fieldStart = tab + 1;
        }
        visit(fields, count);
    }
}

// Packs the rows into tables.text and keys them by their first field. The buffer is never resized
// after its allocation, because the keys are views into it and would dangle if it moved.
void buildEntries(VeskTtsG2p::Tables& tables, std::string_view lexicon) {
    using StoredRow = VeskTtsG2p::Tables::StoredRow;
    // Two passes: the first measures what the rows keep, so their text is allocated once, exactly.
    std::size_t kept = 0;
    // This filter and the count < 2 test in the second pass must stay the same; a row stored but
    // not measured would write past the end of the buffer.
    forEachLine(lexicon, [&](const std::string_view* fields, std::size_t count) {
        if (count < 2) return;
        for (std::size_t i = 0; i < count; ++i) kept += fields[i].size();
    });
    tables.text = std::make_unique<char[]>(kept == 0 ? 1 : kept);
    tables.entries.reserve(VeskTtsG2p::expectedLexiconRows);
    std::size_t used = 0;
    // Appends a field and returns where it starts. Offsets fit 32 bits because the constructor
    // inflates at most 512 MiB and the stored fields are no longer than the text they come from.
    const auto store = [&](std::string_view field) {
        const auto offset = static_cast<std::uint32_t>(used);
        field.copy(tables.text.get() + used, field.size());
        used += field.size();
        return offset;
    };
    forEachLine(lexicon, [&](const std::string_view* fields, std::size_t count) {
        if (count < 2) return;
        const std::uint32_t keyOffset = store(fields[0]);
        // With an empty buffer, the fields "k", "x", "" and "y" put the key at offset 0, slot 0 at
        // offset 1 with length 1, mark slot 1 absent, and put slot 2 at offset 2. Slots 3 to 6 are
        // absent because the line has no such columns.
        StoredRow row{};
        for (int i = 0; i < 7; ++i) {
            const std::size_t column = static_cast<std::size_t>(i) + 1;
            // An empty field of the third to eighth columns is an absent form; an empty mid stays.
            if (column >= count || (i > 0 && fields[column].empty())) {
                row.offset[i] = StoredRow::absent;
                row.length[i] = 0;
                continue;
            }
            row.length[i] = static_cast<std::uint32_t>(fields[column].size());
            row.offset[i] = store(fields[column]);
        }
        // When a key occurs twice the later row wins; the earlier row's text stays in the buffer,
        // unused.
        tables.entries.insert_or_assign(std::string_view(tables.text.get() + keyOffset, fields[0].size()),
                                        row);
    });
}

// Returns null for a missing key. The pointer leads into the parsed document, so it must not
// outlive it.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, not as an error, so a phrase form that is null or a
// number is simply absent.
std::optional<std::string> stringMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool isStringArray(const json& value) {
    if (!value.is_array()) return false;
    for (const json& element : value) {
        if (!element.is_string()) return false;
    }
    return true;
}

// Runs of spaces and spaces at the ends yield no empty words: "a  b" gives "a" and "b", and an
// empty key gives an empty list.
std::vector<std::string> wordsOf(std::string_view key) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t space = key.find(' ', start);
        if (space == std::string_view::npos) space = key.size();
        if (space > start) words.emplace_back(key.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

void readAux(VeskTtsG2p::Tables& tables, const json& aux) {
    if (!aux.is_object()) throw malformedAux();
    const json* phrases = member(aux, "phrases");
    const json* homographs = member(aux, "homographs");
    const json* flagSets = member(aux, "flag_sets");
    const json* letters = member(aux, "letters");
    if (phrases == nullptr || homographs == nullptr || flagSets == nullptr || letters == nullptr)
        throw malformedAux();
    if (!phrases->is_object() || !homographs->is_object() || !flagSets->is_object() ||
        !letters->is_object()) {
        throw malformedAux();
    }
    // Types are checked in full before any table is filled, so the loops below can convert values
    // without testing them. Inside a phrase only the object itself is required; its forms and
    // flags are read leniently.
    for (const auto& [phrase, value] : phrases->items()) {
        if (!value.is_object()) throw malformedAux();
    }
    for (const auto& [word, variants] : homographs->items()) {
        if (!variants.is_object()) throw malformedAux();
        for (const auto& [key, pronunciation] : variants.items()) {
            if (!pronunciation.is_string()) throw malformedAux();
        }
    }
    for (const auto& [name, set] : flagSets->items()) {
        if (!isStringArray(set)) throw malformedAux();
    }
    for (const auto& [letter, name] : letters->items()) {
        if (!name.is_string()) throw malformedAux();
    }

    tables.phrases.reserve(phrases->size());
    for (const auto& [phrase, value] : phrases->items()) {
        VeskTtsG2p::PhraseEntry entry;
        entry.mid = stringMember(value, "mid");
        entry.midcap = stringMember(value, "midcap");
        entry.final = stringMember(value, "final");
        entry.vowel = stringMember(value, "vowel");
        entry.start = stringMember(value, "start");
        entry.startcap = stringMember(value, "startcap");
        entry.rvar = stringMember(value, "r");
        // Flags that are not an array of strings are ignored, and flags other than "$atend" have
        // no effect here.
        if (const json* flags = member(value, "flags"); flags != nullptr && isStringArray(*flags)) {
            for (const json& flag : *flags) {
                if (flag.get_ref<const std::string&>() == "$atend") entry.atEndOnly = true;
            }
        }
        entry.flagWords = wordsOf(phrase);
        tables.maxPhraseLength = std::max(tables.maxPhraseLength, static_cast<int>(entry.flagWords.size()));
        tables.phrases.insert_or_assign(phrase, std::move(entry));
    }
    // Keys are cut at every single space, empty pieces kept: a key with two spaces in a row can never
    // equal words joined by single spaces, and an empty piece never equals a word.
    tables.phraseTree.emplace_back();
    // Builds a tree of words with its root at index 0. "as well" and "as far" share the node for
    // "as" and then branch. Nodes refer to each other by index because emplace_back may move the
    // whole vector, which would break pointers or references to nodes.
    for (const auto& [key, entry] : tables.phrases) {
        std::uint32_t node = 0;
        std::size_t start = 0;
        for (;;) {
            const std::size_t space = key.find(' ', start);
            const std::string piece = key.substr(start, space == std::string::npos ? space : space - start);
            const auto found = tables.phraseTree[node].next.find(piece);
            if (found != tables.phraseTree[node].next.end()) {
                node = found->second;
            } else {
                const auto child = static_cast<std::uint32_t>(tables.phraseTree.size());
                tables.phraseTree[node].next.emplace(piece, child);
                tables.phraseTree.emplace_back();
                node = child;
            }
            if (space == std::string::npos) break;
            start = space + 1;
        }
        // The address stays valid because the phrase map keeps its elements in place and gets no
        // more entries after this point. Nodes that are only the beginning of a longer phrase are
        // not given an entry here.
        tables.phraseTree[node].entry = &entry;
    }
    for (const auto& [word, variants] : homographs->items()) {
        VeskTtsG2p::StringMap<std::string>& forms = tables.homographs[word];
        for (const auto& [key, pronunciation] : variants.items())
            forms[key] = pronunciation.get<std::string>();
    }
    // A name that the JSON lacks gives an empty set, so each word class is optional.
    const auto set = [&](const char* name) {
        VeskTtsG2p::StringSet words;
        if (const json* list = member(*flagSets, name)) {
            for (const json& word : *list) words.insert(word.get<std::string>());
        }
        return words;
    };
    tables.verbf = set("verbf");
    tables.verbsf = set("verbsf");
    tables.nounf = set("nounf");
    tables.pastf = set("pastf");
    tables.verbextend = set("verbextend");
    tables.pauseWords = set("pause");
    // Pause words are the union of two lists; a word in both is kept once.
    tables.pauseWords.merge(set("brk"));
    tables.allcapsWords = set("allcaps");
    // Must follow the filling of allcapsWords: a word in both lists ends up outside the set.
    for (const std::string& word : set("abbrev")) tables.allcapsWords.erase(word);
    for (const auto& [letter, name] : letters->items()) tables.letters[letter] = name.get<std::string>();
}

}  // namespace

// The match is exact and case-sensitive, with an ASCII apostrophe, so "Won't" gives nothing. The
// results view string literals and never expire.
std::optional<std::string_view> VeskTtsG2p::contractionBase(std::string_view word) {
    if (word == "won't") return "will";
    if (word == "can't") return "can";
    if (word == "shan't") return "shall";
    return std::nullopt;
}

std::string VeskTtsG2p::inflateLexicon(std::string_view deflated, std::size_t limit) {
    z_stream stream{};
    // Negative window bits tell zlib to expect raw DEFLATE without a header or checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw cannotDecompress("cannot start the decompressor");
    const std::string tooLarge = "inflated size exceeds " + std::to_string(limit) + " bytes";
    // Text inflates to three or four times its size; one byte past the limit is enough to tell.
    std::string out(std::min(std::max<std::size_t>(deflated.size() * 4, 1 << 16), limit + 1), '\0');
    std::size_t produced = 0;
    std::size_t consumed = 0;
    std::string failure;
    for (;;) {
        // Growing here guarantees that inflate has room to write, so a Z_BUF_ERROR below points to
        // missing input. Sizes double but stop at limit + 1: with a limit of 100000 a first buffer
        // of 65536 bytes grows to 100001.
        if (produced == out.size()) {
            if (out.size() > limit) {
                failure = tooLarge;
                break;
            }
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        // zlib counts bytes in a uInt, which can be narrower than size_t, so input and output are
        // handed over in pieces of at most 1 GiB.
        if (stream.avail_in == 0 && consumed < deflated.size()) {
            const std::size_t take = std::min<std::size_t>(deflated.size() - consumed, 1u << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data() + consumed));
            stream.avail_in = static_cast<uInt>(take);
            consumed += take;
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        const int status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (produced > limit) {
            failure = tooLarge;
            break;
        }
        if (status == Z_STREAM_END) break;
        if (status == Z_OK) continue;
        // All input has been given and used, yet the stream has not ended: the data is cut short.
        // zlib has no message of its own that says so.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && consumed == deflated.size()) {
            failure = "unexpected end of stream";
        } else {
            failure = stream.msg != nullptr ? stream.msg : zError(status);
        }
        break;
    }
    // Failures are recorded in the loop and thrown after this call, so that zlib's state is
    // released first. The message was copied into a string, so it does not depend on the stream.
    inflateEnd(&stream);
    if (!failure.empty()) throw cannotDecompress(failure);
    out.resize(produced);
    return out;
}

VeskTtsG2p::VeskTtsG2p() {
    const auto lexicon =
        VeskTtsG2pResources::url(VeskTtsG2pResources::lexiconResource, VeskTtsG2pResources::lexiconExtension);
    const auto aux =
        VeskTtsG2pResources::url(VeskTtsG2pResources::auxResource, VeskTtsG2pResources::auxExtension);
    // Both paths are checked before anything is read; the tables are then built in a temporary
    // converter and moved into this one.
    if (!lexicon || !aux) throw VeskTtsError::tokenizerFailed("bundled G2P resources missing");
    *this = VeskTtsG2p(*lexicon, *aux);
}

VeskTtsG2p::VeskTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL) {
    auto tables = std::make_shared<Tables>();
    {
        // The compressed and the inflated text live only in this block.
        std::string lexicon = inflateLexicon(platform::foundation::readFile(lexiconURL));
        // Checked before splitting: tab and newline are single bytes that never occur inside a
        // multi-byte UTF-8 character, so each field of valid text is valid too.
        if (!platform::foundation::unicode::isValidUtf8(lexicon)) {
            throw VeskTtsError::tokenizerFailed("lexicon is not UTF-8");
        }
        buildEntries(*tables, lexicon);
    }
    const std::string auxText = platform::foundation::readFile(auxURL);
    // Nesting deeper than any table needs is refused before anything is built from it.
    if (!platform::foundation::jsonDepthWithin(auxText)) throw malformedAux();
    // The parsed document is a temporary that dies after this statement, which is why readAux
    // copies the strings it keeps.
    readAux(*tables, json::parse(auxText));
    tables_ = std::move(tables);
}

// Looks the key up as given, with no change of case or other fallback, and returns nothing when it
// is not there.
std::optional<VeskTtsG2p::Row> VeskTtsG2p::entry(std::string_view key) const {
    const auto it = tables_->entries.find(key);
    if (it == tables_->entries.end()) return std::nullopt;
    return tables_->row(it->second);
}

std::size_t VeskTtsG2p::entryCount() const {
    return tables_->entries.size();
}
// This and the accessors below return references into the shared tables, which stay valid while
// some converter still holds those tables. They use tables_ unchecked, so a moved-from converter
// must not be asked.
const VeskTtsG2p::StringMap<VeskTtsG2p::PhraseEntry>& VeskTtsG2p::phrases() const {
    return tables_->phrases;
}
int VeskTtsG2p::maxPhraseLength() const {
    return tables_->maxPhraseLength;
}
const VeskTtsG2p::StringMap<VeskTtsG2p::StringMap<std::string>>& VeskTtsG2p::homographs() const {
    return tables_->homographs;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::verbf() const {
    return tables_->verbf;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::verbsf() const {
    return tables_->verbsf;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::nounf() const {
    return tables_->nounf;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::pastf() const {
    return tables_->pastf;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::verbextend() const {
    return tables_->verbextend;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::pauseWords() const {
    return tables_->pauseWords;
}
const VeskTtsG2p::StringSet& VeskTtsG2p::allcapsWords() const {
    return tables_->allcapsWords;
}
const VeskTtsG2p::StringMap<std::string>& VeskTtsG2p::letters() const {
    return tables_->letters;
}

}  // namespace aurelon
