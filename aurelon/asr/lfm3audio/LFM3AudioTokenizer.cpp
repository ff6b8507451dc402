/*
 * Turns text into vocabulary ids and back. The constructor fills the lookup tables, the added
 * tokens and the split pattern from the JSON, and the other methods leave those unchanged. The
 * encode overloads repair invalid UTF-8, then encodeSegments cuts out added tokens and passes the
 * ordinary stretches to encodeOrdinary, which splits them by the pattern and answers each piece
 * from the cache or through bpe. Encoding writes the cache and the work buffers, while decoding is
 * const: it gathers raw bytes first and checks their UTF-8 at the end.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

using Json = nlohmann::json;
namespace unicode = platform::foundation::unicode;

// Used when the file names no split pattern of its own. Alternatives are tried in order: digits go
// in groups of up to three, so "12345" gives "123" and "45", and a run of spaces leaves its last
// one to the next word, so "a  b" gives "a", " " and " b".
constexpr std::string_view kDefaultPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Byte values that stand for themselves: the printable ones of ASCII and Latin-1.
bool printable(int byte) {
    // 173 is the soft hyphen, which is invisible, so it gets a substitute character like the
    // control bytes and the space.
    return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}

// The byte map's character for each byte, and the byte of each such character (all below U+0144).
struct ByteMap {
    std::array<char32_t, 256> character{};
    std::array<std::string, 256> utf8;
    // 68 bytes are not printable and take U+0100 to U+0143, which is why 0x144 slots are enough;
    // -1 marks a character that stands for no byte.
    std::array<int, 0x144> byteOf{};

    ByteMap() {
        byteOf.fill(-1);
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            // Substitutes are handed out in byte order, so byte 0 becomes U+0100 and the space,
            // byte 32, becomes U+0120. Vocabulary entries are spelled with these characters, so
            // changing the order would break each lookup of them.
            character[b] = printable(b) ? static_cast<char32_t>(b) : next++;
            unicode::appendUtf8(utf8[b], character[b]);
            byteOf[character[b]] = b;
        }
    }
};

const ByteMap& byteMap() {
    // Built on first use and shared by all tokenizers; the language makes this initialisation
    // happen once even with several threads.
    static const ByteMap map;
    return map;
}

// Walks UTF-8 and hands `sink` every well-formed sequence as it is and U+FFFD for every maximal
// ill-formed subpart (the replacement rule of the Unicode standard). Returns whether it was valid.
template <class Sink>
bool walkUtf8(std::string_view s, Sink&& sink) {
    bool valid = true;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            sink(s.substr(i, 1));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // Bounds for the second byte alone. The narrowed cases below shut out overlong forms (E0,
        // F0), surrogates (ED) and values above U+10FFFF (F4); later bytes take the full 80 to BF.
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b == 0xE0) {
            length = 3, low = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            length = 3;
        } else if (b == 0xED) {
            length = 3, high = 0x9F;
        } else if (b == 0xF0) {
            length = 4, low = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            length = 4;
        } else if (b == 0xF4) {
            length = 4, high = 0x8F;
        }
        // A lead byte that can start nothing (80 to C1, F5 to FF) keeps length 0, so j stays one
        // past it and that single byte is replaced.
        std::size_t j = i + 1;
        if (length != 0) {
            for (; j < i + length; ++j) {
                const unsigned char lo = j == i + 1 ? low : 0x80, hi = j == i + 1 ? high : 0xBF;
                if (j >= n || p[j] < lo || p[j] > hi) break;
            }
        }
        if (length != 0 && j == i + length) {
            sink(s.substr(i, length));
        } else {
            valid = false;
            sink(std::string_view("\xEF\xBF\xBD"));
        }
        // The byte that broke a sequence is not consumed but read again as a possible start: E2 82
        // 41 gives one U+FFFD for the first two bytes and then "A". Since j is at least i + 1, the
        // walk ends.
        i = j;
    }
    return valid;
}

std::string repairedUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    walkUtf8(s, [&out](std::string_view piece) { out += piece; });
    return out;
}

bool validUtf8(std::string_view s) {
    return walkUtf8(s, [](std::string_view) {});
}

// Gives the value as a 32-bit id, or nothing when it is out of range or not an integer,
// floating-point numbers included.
std::optional<std::int32_t> int32Of(const Json& value) {
    // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
    // reading one above the 64-bit signed range as int64 would wrap it to a negative number.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

bool allStrings(const Json& array) {
    return std::all_of(array.begin(), array.end(), [](const Json& v) { return v.is_string(); });
}

}  // namespace

const std::array<std::string, 256>& LFM3AudioTokenizer::byteCharacters() {
    return byteMap().utf8;
}

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    const std::string text = platform::foundation::readFile(url);
    Json root;
    try {
        root = platform::foundation::parseBoundedJsonOrThrow(text);
    } catch (const Json::exception& error) {
        throw LFM3AudioDecodingError(name, std::string("malformed JSON: ") + error.what());
    }
    // Built on demand, so the same error serves the structural checks and the id checks further
    // down.
    auto notBpe = [&name] { return LFM3AudioError::invalidModel(name + " is not a BPE tokenizer.json"); };
    if (!root.is_object()) throw notBpe();
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw notBpe();
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw notBpe();

    // The extra room is for added tokens, which go into the same two maps, so that they seldom
    // force a rehash.
    vocab_.reserve(vocab->size() + 200);
    idToToken_.reserve(vocab->size() + 200);
    ranks_.reserve(300'000);
    for (const auto& [entry, value] : vocab->items()) {
        // An id that does not fit 32 bits would turn into another id; the file is unusable.
        const auto id = int32Of(value);
        if (!id) throw notBpe();
        vocab_[entry] = *id;
        idToToken_[*id] = entry;
    }

    if (const auto merges = model->find("merges"); merges != model->end() && merges->is_array()) {
        // Merges come in two spellings, ["a", "b"] or "a b". Both end up under the key "a b", the
        // form that bpe() builds for its lookups. An empty list passes this test and adds nothing.
        const bool pairs = std::all_of(merges->begin(), merges->end(),
                                       [](const Json& v) { return v.is_array() && allStrings(v); });
        if (pairs) {
            std::int64_t rank = 0;
            for (const auto& pair : *merges) {
                if (pair.size() == 2)
                    ranks_[pair[0].get_ref<const std::string&>() + " " +
                           pair[1].get_ref<const std::string&>()] = rank;
                // The rank is the position in the file, so an entry that is not a pair still uses
                // up its number and later merges keep their order.
                ++rank;
            }
        } else if (allStrings(*merges)) {
            std::int64_t rank = 0;
            for (const auto& merge : *merges) ranks_[merge.get<std::string>()] = rank++;
        }
    }

    if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
        for (const auto& token : *added) {
            if (!token.is_object()) continue;
            const auto content = token.find("content");
            const auto idValue = token.find("id");
            if (content == token.end() || !content->is_string() || idValue == token.end()) continue;
            // An id of another type just drops the entry, whereas an integer beyond 32 bits
            // rejects the whole file.
            if (!idValue->is_number_integer()) continue;
            const auto id = int32Of(*idValue);
            if (!id) throw notBpe();
            const std::string& text = content->get_ref<const std::string&>();
            // An empty token would be found at every position of every text without consuming any
            // of it; it cannot stand for anything, so it is skipped like an entry without content.
            if (text.empty()) continue;
            added_.emplace_back(text, *id);
            // Added tokens are read after the vocabulary, so on a shared text or id they replace
            // the vocabulary's entry.
            vocab_[text] = *id;
            idToToken_[*id] = text;
            // A token not marked special is still matched as markup when encoding, but decode
            // keeps its text even when skipSpecial is set.
            if (const auto special = token.find("special");
                special != token.end() && special->is_boolean() && special->get<bool>())
                specialIds_.insert(*id);
        }
    }

    std::string pattern(kDefaultPattern);
    if (const auto pre = root.find("pre_tokenizer"); pre != root.end() && pre->is_object()) {
        if (const auto list = pre->find("pretokenizers"); list != pre->end() && list->is_array()) {
            for (const auto& entry : *list) {
                if (!entry.is_object()) continue;
                const auto type = entry.find("type");
                if (type == entry.end() || !type->is_string() ||
                    type->get_ref<const std::string&>() != "Split")
                    continue;
                const auto split = entry.find("pattern");
                if (split == entry.end() || !split->is_object()) continue;
                const auto regex = split->find("Regex");
                // The loop does not stop here, so with several Split entries the last regex takes
                // effect.
                if (regex != split->end() && regex->is_string()) pattern = regex->get<std::string>();
            }
        }
    }

    // encodeSegments settles equal starts by list order, so longer tokens must come first. Length
    // counts graphemes, not bytes, and the stable sort keeps file order between equals.
    std::stable_sort(added_.begin(), added_.end(), [](const auto& a, const auto& b) {
        return unicode::graphemeCount(a.first) > unicode::graphemeCount(b.first);
    });
    // Decoding needs to know these ids because their text is literal and must not go through the
    // byte map.
    for (const auto& [content, id] : added_) addedIds_.insert(id);
    // The pattern comes with the pack: a search may only do work in proportion to its text, so a
    // pattern that backtracks without end fails the encoding instead of stalling it.
    platform::foundation::Regex::Options options;
    options.bounded = true;
    regex_ = std::make_unique<platform::foundation::Regex>(pattern, options);
    if (const auto ignore = model->find("ignore_merges"); ignore != model->end() && ignore->is_boolean())
        ignoreMerges_ = ignore->get<bool>();
}

LFM3AudioTokenizer::~LFM3AudioTokenizer() = default;

std::optional<std::int32_t> LFM3AudioTokenizer::id(std::string_view entry) const {
    // The map's hash and comparison accept a string_view, so the lookup builds no temporary
    // string.
    const auto it = vocab_.find(entry);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::int32_t> LFM3AudioTokenizer::encode(std::string_view text) {
    return encodeText(text, true);
}

std::vector<std::int32_t> LFM3AudioTokenizer::encodePlain(std::string_view text) {
    return encodeText(text, false);
}

std::vector<std::int32_t> LFM3AudioTokenizer::encodeText(std::string_view text, bool markup) {
    std::vector<std::int32_t> ids;
    if (text.empty()) return ids;
    // Declared outside the condition because text may become a view into it, and the view must
    // last until encodeSegments returns.
    std::string repaired;
    if (!validUtf8(text)) text = repaired = repairedUtf8(text);
    const Segment segment{text, markup};
    encodeSegments({&segment, 1}, ids);
    return ids;
}

std::vector<std::int32_t> LFM3AudioTokenizer::encode(const LFM3AudioPrompt& prompt) {
    // Sized once up front: the segments hold views into these strings, and growing the vector
    // would move the strings and leave the views dangling.
    std::vector<std::string> repaired(prompt.size());
    std::vector<Segment> segments;
    segments.reserve(prompt.size());
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        std::string_view text = prompt[i].text;
        if (!validUtf8(text)) text = repaired[i] = repairedUtf8(text);
        segments.push_back({text, !prompt[i].plain});
    }
    std::vector<std::int32_t> ids;
    encodeSegments(segments, ids);
    return ids;
}

// Appends the ids of all segments in order. Ordinary text is held back until an added token or the
// end of the last segment, so the split pattern sees it as one stretch.
void LFM3AudioTokenizer::encodeSegments(std::span<const Segment> segments, std::vector<std::int32_t>& ids) {
    // Ordinary text between two added tokens, gathered over part boundaries.
    std::string run;
    std::string_view single;  // the run when it is one untouched stretch (no copy)
    bool copied = false;
    // The first stretch is kept as a view and copied when a second one joins it: "ab" then "cd"
    // makes run "abcd". The views must therefore stay valid until the next flush.
    auto add = [&](std::string_view text) {
        if (text.empty()) return;
        if (!copied && single.empty()) {
            single = text;
            return;
        }
        if (!copied) {
            run.assign(single);
            copied = true;
        }
        run += text;
    };
    auto flush = [&] {
        const std::string_view text = copied ? std::string_view(run) : single;
        if (!text.empty()) encodeOrdinary(text, ids);
        run.clear();
        single = {};
        copied = false;
    };

    // Runs parallel to added_ and is refilled for each markup segment. The search stays within one
    // segment, so a token's text split over two parts is not recognised.
    std::vector<std::size_t> next(added_.size());
    for (const auto& segment : segments) {
        if (!segment.markup || added_.empty()) {
            add(segment.text);
            continue;
        }
        const std::string_view text = segment.text;
        // Each token's first occurrence at or after `from`, found again only once it falls behind.
        std::size_t from = 0;
        for (std::size_t t = 0; t < added_.size(); ++t) next[t] = text.find(added_[t].first);
        // Every round takes at least one byte (added tokens are never empty), so the text's length
        // bounds the rounds.
        for (std::size_t round = 0; round <= text.size(); ++round) {
            std::size_t best = std::string_view::npos, which = 0;
            for (std::size_t t = 0; t < added_.size(); ++t) {
                // A position falls behind when the token just taken overlaps it. npos is final, as
                // a token absent from the rest of the text cannot turn up later.
                if (next[t] != std::string_view::npos && next[t] < from)
                    next[t] = text.find(added_[t].first, from);
                // Earliest start; on equal starts the longer token (earlier in the list) wins.
                if (next[t] < best) best = next[t], which = t;
            }
            if (best == std::string_view::npos) {
                // The tail is not flushed, so it can join ordinary text at the start of the next
                // segment.
                add(text.substr(from));
                break;
            }
            add(text.substr(from, best - from));
            // The text before the token must be encoded first, or its ids would land after the
            // token's id.
            flush();
            ids.push_back(added_[which].second);
            // For "x<s>y" with the token "<s>", best is 1, so "x" is encoded, the id is pushed and
            // from becomes 4; the next round finds nothing and adds "y".
            from = best + added_[which].first.size();
            if (from >= text.size()) break;
        }
    }
    flush();
}

// Splits one stretch by the pattern and appends the ids of each piece. Text that no match covers
// adds no ids.
void LFM3AudioTokenizer::encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids) {
    const auto& characters = byteMap().utf8;
    std::vector<platform::foundation::Regex::Match> matches;
    try {
        // All matches are collected before the first id is appended, so a pattern that exceeds its
        // limit adds nothing for this stretch.
        matches = regex_->matches(text);
    } catch (const platform::foundation::Regex::LimitExceeded&) {
        throw LFM3AudioError::invalidModel(
            "the split pattern of tokenizer.json needs too much work on a text of " +
            std::to_string(text.size()) + " bytes");
    }
    for (const auto& match : matches) {
        const auto range = match.range();
        const std::string_view piece = text.substr(range.location, range.length);
        // The key is the raw piece, not its mapped form, so a hit skips both the byte mapping and
        // the merging.
        if (const auto hit = cache_.find(piece); hit != cache_.end()) {
            ids.insert(ids.end(), hit->second.begin(), hit->second.end());
            continue;
        }
        word_.clear();
        // Spells the piece in byte-map characters: " hi" becomes U+0120 followed by "hi". The cast
        // matters because char may be signed, and a byte above 127 would then give a negative
        // index.
        for (const char c : piece) word_ += characters[static_cast<unsigned char>(c)];
        // Marks where this piece's ids begin, so that the cache entry leaves out those of earlier
        // pieces.
        const std::size_t first = ids.size();
        // With ignore_merges set, a piece that is itself a vocabulary entry takes that id
        // directly, and merging is left for the others.
        const auto whole = ignoreMerges_ ? vocab_.find(word_) : vocab_.end();
        if (whole != vocab_.end()) {
            ids.push_back(whole->second);
        } else {
            bpe(word_, ids);
        }
        // Once full, the cache keeps what it has: frequent words come early in any text.
        if (cache_.size() < maxCachedPieces)
            cache_.emplace(std::string(piece), std::vector<std::int32_t>(ids.begin() + first, ids.end()));
    }
}

// Joins neighbouring symbols by rank until no known merge is left, then looks up what remains. The
// word must already be in byte-map characters; no space occurs in those, so the space in a merge
// key is an unambiguous separator.
void LFM3AudioTokenizer::bpe(std::string_view word, std::vector<std::int32_t>& ids) {
    // Symbols are byte ranges of the word: merging neighbours keeps every symbol contiguous.
    symbols_.clear();
    for (std::size_t i = 0; i < word.size();) {
        const auto lead = static_cast<unsigned char>(word[i]);
        // Starts with one symbol per character. The lead byte alone gives the length, which relies
        // on the word being well-formed UTF-8.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        symbols_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + length));
        i += length;
    }
    auto text = [word](const std::pair<std::uint32_t, std::uint32_t>& s) {
        return word.substr(s.first, s.second - s.first);
    };
    while (symbols_.size() >= 2) {
        std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
        // The symbol count is no valid pair index, so it stands for "no merge found" and ends the
        // loop below.
        std::size_t best = symbols_.size();
        for (std::size_t i = 0; i + 1 < symbols_.size(); ++i) {
            key_.assign(text(symbols_[i]));
            key_ += ' ';
            key_ += text(symbols_[i + 1]);
            const auto rank = ranks_.find(std::string_view(key_));
            // The lowest rank wins, and the strict comparison keeps the leftmost pair among equal
            // ranks.
            if (rank != ranks_.end() && rank->second < bestRank) bestRank = rank->second, best = i;
        }
        if (best == symbols_.size()) break;
        // These views point into the word, not into symbols_, so they survive the rebuilding of
        // the list.
        const std::string_view left = text(symbols_[best]), right = text(symbols_[best + 1]);
        merged_.clear();
        // Replaces each occurrence of the pair in one pass from the left. With "a b" ranked 0 and
        // "ab ab" ranked 5, "abab" goes from a, b, a, b to ab, ab and then to abab. Occurrences do
        // not overlap: merging "a a" in "aaa" gives aa, a.
        for (std::size_t i = 0; i < symbols_.size();) {
            if (i + 1 < symbols_.size() && text(symbols_[i]) == left && text(symbols_[i + 1]) == right) {
                merged_.emplace_back(symbols_[i].first, symbols_[i + 1].second);
                i += 2;
            } else {
                merged_.push_back(symbols_[i]);
                ++i;
            }
        }
        // Swapping keeps the memory of both buffers for the next round. Each round removes at
        // least one symbol, so the loop ends.
        symbols_.swap(merged_);
    }
    for (const auto& symbol : symbols_) {
        const auto it = vocab_.find(text(symbol));
        // A symbol without a vocabulary entry gives id 0, so the output has one id for each
        // remaining symbol.
        ids.push_back(it == vocab_.end() ? 0 : it->second);
    }
}

std::string LFM3AudioTokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecial) const {
    std::string bytes;
    // UTF-8 is checked after all bytes are joined, because one character may be spread over
    // several ids: C3 from one and A9 from the next together make "é".
    appendDecodedBytes(ids, skipSpecial, bytes);
    return text(std::move(bytes));
}

std::string LFM3AudioTokenizer::text(std::string bytes) {
    return validUtf8(bytes) ? bytes : repairedUtf8(bytes);
}

// Appends without checking UTF-8, so bytes may end in the middle of a character that a later call
// completes.
void LFM3AudioTokenizer::appendDecodedBytes(std::span<const std::int32_t> ids, bool skipSpecial,
                                            std::string& bytes) const {
    const auto& map = byteMap();
    for (const auto id : ids) {
        if (skipSpecial && specialIds_.count(id) != 0) continue;
        const auto entry = idToToken_.find(id);
        if (entry == idToToken_.end()) continue;
        // Added text is copied as it stands. Through the byte map a plain space in it would be
        // lost, since U+0020 stands for no byte.
        if (addedIds_.count(id) != 0) {
            bytes += entry->second;
            continue;
        }
        for (const char32_t c : unicode::toCodePoints(entry->second)) {
            // Reverses the mapping done when encoding, so U+0120 turns back into a space.
            // Characters outside the byte map are dropped.
            if (c < map.byteOf.size() && map.byteOf[c] >= 0) bytes += static_cast<char>(map.byteOf[c]);
        }
    }
}

}  // namespace aurelon
