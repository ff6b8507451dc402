/*
 * Writes a small MeCab-style dictionary: two lexicons, a character table, a connection matrix and
 * a plain word list. mecabLexicon groups words by key, packs the position and number of a key's
 * records into one value, and lets a double array map the key to that value. The other builders
 * turn their input straight into bytes, and writeMecabDictionary puts the results into one folder.
 * Context IDs, category numbers and matrix sizes must agree across these pieces, and nothing here
 * cross-checks them. The patch functions change finished bytes, for example to make a damaged
 * copy.
 */
#include "testing/kokoro/MecabDictionaryWriter.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testing::kokoro {

namespace {

void putU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void putU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// The keys as a double array: a node at base B has its end-of-key unit at B (base −value − 1, check
// B) and its child on byte c at B + c + 1 (check B, base = the child's B). Unit 0 holds the root's
// base; free units carry a check no base can equal. Built from the sorted keys range by range, so a
// few hundred thousand keys need no tree in memory.
class DoubleArray {
public:
    // Keys must be distinct, which mecabLexicon ensures by grouping. Sorting puts a key directly
    // before its extensions and keeps keys with a common prefix together, and place() relies on
    // both. With the single key "a" and value 5, the root gets base 1, the child unit 1 + 97 + 1 =
    // 99 gets base 2, and unit 2 holds -6.
    explicit DoubleArray(std::vector<std::pair<std::string, std::uint32_t>> keys) : keys_(std::move(keys)) {
        std::sort(keys_.begin(), keys_.end());
        units_.assign(1, {0, kFree});
        used_.assign(1, true);
        // Placed before unit 0 is named: placing grows units_, so a reference taken first would dangle.
        const std::int32_t root = keys_.empty() ? 1 : place(0, keys_.size(), 0);
        units_[0] = {root, 0};
    }

    // Eight bytes per unit, free ones included, because a unit's position is its address.
    std::string bytes() const {
        std::string out;
        out.reserve(units_.size() * 8);
        for (const auto& unit : units_) {
            putU32(out, static_cast<std::uint32_t>(unit.base));
            putU32(out, unit.check);
        }
        return out;
    }

private:
    static constexpr std::uint32_t kFree = 0xFFFFFFFF;
    struct Unit {
        std::int32_t base;
        std::uint32_t check;
    };

    // Units past the end count as free, so the search in place() finds a spot at the latest beyond
    // the array.
    bool isFree(std::size_t at) const { return at >= used_.size() || !used_[at]; }
    void take(std::size_t at) {
        if (at >= used_.size()) {
            used_.resize(at + 1, false);
            units_.resize(at + 1, {0, kFree});
        }
        used_[at] = true;
    }

    // Places the node of keys_[lo, hi), which share their first `depth` bytes, and its subtree.
    std::int32_t place(std::size_t lo, std::size_t hi, std::size_t depth) {
        // Only the first key of the range can end here, since sorting puts the shorter key first.
        const bool terminal = keys_[lo].first.size() == depth;
        std::vector<std::pair<std::uint8_t, std::pair<std::size_t, std::size_t>>> children;
        for (std::size_t i = terminal ? lo + 1 : lo; i < hi;) {
            const auto byte = static_cast<std::uint8_t>(keys_[i].first[depth]);
            std::size_t j = i + 1;
            while (j < hi && static_cast<std::uint8_t>(keys_[j].first[depth]) == byte) ++j;
            children.push_back({byte, {i, j}});
            i = j;
        }
        // The smallest offset from the base that this node occupies: 0 for its end-of-key unit,
        // otherwise its first child's byte + 1. The search starts where that unit meets
        // firstFree_: with firstFree_ 100 and first byte 0x41, the offset is 66 and the start is
        // 34. A base is at least 1, because unit 0 belongs to the root.
        const std::size_t lowest = terminal ? 0 : std::size_t{children.front().first} + 1;
        const std::size_t start = std::max<std::size_t>(1, firstFree_ > lowest ? firstFree_ - lowest : 1);
        std::size_t base = start;
        for (;; ++base) {
            // Two nodes must not share a base even if their units would not collide: a check names
            // the parent by its base, so one node's children would pass as the other's.
            if (base < baseTaken_.size() && baseTaken_[base]) continue;
            if (terminal && !isFree(base)) continue;
            bool fits = true;
            for (const auto& child : children)
                if (!isFree(base + child.first + 1)) {
                    fits = false;
                    break;
                }
            if (fits) break;
        }
        if (base >= baseTaken_.size()) baseTaken_.resize(base + 1, false);
        baseTaken_[base] = true;
        const auto b = static_cast<std::uint32_t>(base);
        if (terminal) {
            take(base);
            // Stored as -value - 1 so that value 0 is negative as well and differs from a child's
            // base, which is at least 1. Values must stay below 2^31.
            units_[base] = {-static_cast<std::int32_t>(keys_[lo].second) - 1, b};
        }
        // Reserves the units of all children before descending; otherwise a grandchild could
        // settle on a sibling's unit. Their bases stay 0 until the loop below fills them in.
        for (const auto& child : children) {
            take(base + child.first + 1);
            units_[base + child.first + 1] = {0, b};
        }
        // Holes that no node has fitted for a long stretch are left behind, so each search stays short.
        if (base > start + 256) firstFree_ = std::max(firstFree_, base - 256);
        while (!isFree(firstFree_)) ++firstFree_;
        for (const auto& [byte, range] : children) {
            // The recursion may reallocate units_, so the unit is looked up after the call has
            // returned.
            const std::int32_t childBase = place(range.first, range.second, depth + 1);
            units_[base + byte + 1].base = childBase;
        }
        return static_cast<std::int32_t>(base);
    }

    std::vector<std::pair<std::string, std::uint32_t>> keys_;
    std::vector<Unit> units_;
    std::vector<bool> used_;
    // Marks bases in use, which is separate from used_: a node without an end-of-key unit leaves
    // the unit at its base open to others.
    std::vector<bool> baseTaken_;
    // No unit below this is considered for a node's lowest unit, though some of them may still be
    // free.
    std::size_t firstFree_ = 1;
};

}  // namespace

// Bits 0 to 17 hold the category set, 18 to 25 the type, 26 to 29 the length, 30 the group flag
// and 31 the invoke flag. Wider values are cut by the masks. Type 6 with its own category bit,
// length 2 and group set gives 0x48180040.
std::uint32_t charRecord(std::uint32_t categories, int charType, int length, bool group, bool invoke) {
    return (categories & 0x3FFFF) | (static_cast<std::uint32_t>(charType) & 0xFF) << 18 |
           (static_cast<std::uint32_t>(length) & 0xF) << 26 | (group ? 1u : 0u) << 30 | (invoke ? 1u : 0u) << 31;
}

// The character belongs to its own category only. Types from 18 up have no bit in the set, so it
// stays empty while the type field is still filled.
std::uint32_t categoryRecord(int charType, int length, bool group, bool invoke) {
    return charRecord(charType < 18 ? 1u << charType : 0u, charType, length, group, invoke);
}

// The position in this list is the category's number in categoryRecord and its bit in the set, so
// reordering the names changes what existing records mean.
const std::vector<std::string>& mecabCategoryNames() {
    static const std::vector<std::string> names{"DEFAULT", "SPACE",        "KANJI", "SYMBOL",
                                                "NUMERIC", "ALPHA",        "HIRAGANA", "KATAKANA",
                                                "KANJINUMERIC", "GREEK",   "CYRILLIC"};
    return names;
}

std::string mecabLexicon(const std::vector<MecabWord>& words, std::uint32_t leftSize, std::uint32_t rightSize) {
    // Records of one key are consecutive: group by key, keeping each key's records in the given order.
    std::map<std::string, std::vector<const MecabWord*>> byKey;
    for (const MecabWord& word : words) byKey[word.key].push_back(&word);
    std::string tokens, features;
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    std::uint32_t index = 0;
    for (const auto& [key, records] : byKey) {
        // The count has only the low 8 bits of the value; the index of the key's first record sits
        // above it. Two records that follow three earlier ones give 3 << 8 | 2 = 770. The index
        // must stay below 2^23 for the double array to hold it.
        if (records.size() > 255) throw std::invalid_argument("too many records for one key");
        keys.emplace_back(key, index << 8 | static_cast<std::uint32_t>(records.size()));
        for (const MecabWord* word : records) {
            putU16(tokens, static_cast<std::uint16_t>(word->leftID));
            putU16(tokens, static_cast<std::uint16_t>(word->rightID));
            putU16(tokens, 0);
            // Negative costs are kept as 16-bit two's complement: -200 is written as 38 FF. Costs
            // outside -32768 to 32767 do not survive the cast.
            putU16(tokens, static_cast<std::uint16_t>(static_cast<std::int16_t>(word->cost)));
            // The offset is taken before the text is appended, so it points at the feature's first
            // byte; the zero byte added afterwards marks its end.
            putU32(tokens, static_cast<std::uint32_t>(features.size()));
            putU32(tokens, 0);
            features += word->feature;
            features.push_back('\0');
            ++index;
        }
    }
    const std::string darts = DoubleArray(keys).bytes();
    std::string out;
    // The header is ten 32-bit fields and a 32-byte charset name, 72 bytes in all. The record
    // count is at byte 12, the context sizes at 16 and 20, and the three section lengths at 24, 28
    // and 32. The sections must follow in the order of those lengths.
    putU32(out, 0xEF718F77);
    putU32(out, 102);
    putU32(out, 0);
    putU32(out, index);
    putU32(out, leftSize);
    putU32(out, rightSize);
    putU32(out, static_cast<std::uint32_t>(darts.size()));
    putU32(out, static_cast<std::uint32_t>(tokens.size()));
    putU32(out, static_cast<std::uint32_t>(features.size()));
    putU32(out, 0);
    std::string charset = "UTF-8";
    charset.resize(32, '\0');
    out += charset;
    return out + darts + tokens + features;
}

std::string mecabCharBin(const std::vector<std::string>& categories, std::uint32_t defaultRecord,
                         const std::vector<CharRange>& ranges) {
    std::string out;
    putU32(out, static_cast<std::uint32_t>(categories.size()));
    for (const std::string& name : categories) {
        // A name of 32 bytes or more fills its slot and leaves no zero byte at the end.
        std::string slot = name.substr(0, 32);
        slot.resize(32, '\0');
        out += slot;
    }
    // Covers U+0000 to U+FFFE, so U+FFFF has no record. Later ranges overwrite earlier ones, and
    // parts beyond the table are ignored.
    std::vector<std::uint32_t> records(0xFFFF, defaultRecord);
    for (const CharRange& range : ranges)
        for (char32_t c = range.first; c <= range.last && c < 0xFFFF; ++c) records[c] = range.record;
    for (const std::uint32_t record : records) putU32(out, record);
    return out;
}

std::string mecabMatrix(int leftSize, int rightSize, const std::map<std::pair<int, int>, int>& connections) {
    std::vector<std::int16_t> costs(static_cast<std::size_t>(leftSize) * static_cast<std::size_t>(rightSize), 0);
    for (const auto& [ids, cost] : connections) {
        const auto [right, left] = ids;
        // The first ID is the right context of the preceding word, the second the left context of
        // the following one. With five IDs, the pair (1, 2) lands at 1 + 5 * 2 = 11. The first ID
        // must be below leftSize, or the cost ends up in another row; at() throws only past the
        // whole table. Pairs not listed cost 0.
        costs.at(static_cast<std::size_t>(right) + static_cast<std::size_t>(leftSize) * static_cast<std::size_t>(left)) =
            static_cast<std::int16_t>(cost);
    }
    std::string out;
    putU16(out, static_cast<std::uint16_t>(leftSize));
    putU16(out, static_cast<std::uint16_t>(rightSize));
    for (const std::int16_t cost : costs) putU16(out, static_cast<std::uint16_t>(cost));
    return out;
}

void writeMecabDictionary(const std::filesystem::path& folder, const MecabDictionaryContents& contents) {
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
    };
    // The same two sizes go into both lexicon headers and the matrix.
    const auto left = static_cast<std::uint32_t>(contents.leftSize), right = static_cast<std::uint32_t>(contents.rightSize);
    write("sys.dic", mecabLexicon(contents.words, left, right));
    write("unk.dic", mecabLexicon(contents.unknown, left, right));
    write("char.bin", mecabCharBin(contents.categories, contents.defaultRecord, contents.ranges));
    write("matrix.bin", mecabMatrix(contents.leftSize, contents.rightSize, contents.connections));
    std::string list;
    for (const std::string& line : contents.wordList) list += line + "\n";
    write("ja_words.txt", list);
}

// Overwrites in place without changing the length. at() throws past the end, and bytes written
// before that stay changed.
void patchU32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void patchU16(std::string& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<char>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<char>(value >> 8);
}

MecabDictionaryContents sampleJapaneseDictionary() {
    // These serve as left and right context IDs and as matrix indices; a new one needs a larger
    // leftSize and rightSize below.
    enum { edge = 0, noun = 1, particle = 2, verb = 3, symbol = 4 };
    MecabDictionaryContents contents;
    contents.categories = mecabCategoryNames();
    contents.leftSize = contents.rightSize = 5;
    contents.defaultRecord = categoryRecord(0, 0, true, false);
    // Order matters: U+3005 lies inside the symbol range 0x3001 to 0x303F and becomes KANJI only
    // because its entry comes later.
    contents.ranges = {
        {0x09, 0x0D, categoryRecord(1, 0, true, false)},
        {0x20, 0x20, categoryRecord(1, 0, true, false)},
        {0x21, 0x2F, categoryRecord(3, 0, true, true)},
        {0x30, 0x39, categoryRecord(4, 0, true, true)},
        {0x3A, 0x40, categoryRecord(3, 0, true, true)},
        {0x41, 0x5A, categoryRecord(5, 0, true, true)},
        {0x5B, 0x60, categoryRecord(3, 0, true, true)},
        {0x61, 0x7A, categoryRecord(5, 0, true, true)},
        {0x7B, 0x7E, categoryRecord(3, 0, true, true)},
        {0x3000, 0x3000, categoryRecord(1, 0, true, false)},
        {0x3001, 0x303F, categoryRecord(3, 0, true, true)},
        {0x3005, 0x3005, categoryRecord(2, 0, false, false)},
        {0x3041, 0x309F, categoryRecord(6, 2, true, false)},
        {0x30A1, 0x30FF, categoryRecord(7, 2, true, true)},
        {0x4E00, 0x9FFF, categoryRecord(2, 0, false, false)},
        {0xFF01, 0xFF0F, categoryRecord(3, 0, true, true)},
        {0xFF10, 0xFF19, categoryRecord(4, 0, true, true)},
    };
    // Uses one ID for both the left and the right context.
    const auto word = [&](std::string key, int id, int cost, std::string feature) {
        contents.words.push_back({std::move(key), id, id, cost, std::move(feature)});
    };
    for (const char* key : {"がっこう", "学校"}) word(key, noun, 100, "名詞,ガッコウ,ガッコウ");
    for (const char* key : {"さんぽ", "散歩"}) word(key, noun, 100, "名詞,サンポ,サンポ");
    for (const char* key : {"らーめん", "ラーメン"}) word(key, noun, 100, "名詞,ラーメン,ラーメン");
    word("きゃく", noun, 100, "名詞,キャク,キャク");
    word("わたし", noun, 100, "名詞,ワタシ,ワタシ");
    word("私", noun, 100, "名詞,ワタシ,ワタシ");
    // The two katakana fields differ here, as they do for 日本, は, へ and を, so a test can tell which
    // of them was used.
    word("東京", noun, 100, "名詞,トーキョー,トウキョウ");
    word("日本", noun, 100, "名詞,ニッポン,ニホン");
    word("本", noun, 150, "名詞,ホン,ホン");
    word("すし", noun, 100, "名詞,スシ,スシ");
    word("かん", noun, 100, "名詞,カン,カン");
    word("ぱい", noun, 100, "名詞,パイ,パイ");
    // This word and the next are known to the lexicon but carry no katakana in their features.
    word("こゝろ", noun, 100, "名詞,*,*");
    word("すゞき", noun, 100, "名詞,*,*");
    word("いく", verb, 100, "動詞,イク,イク");
    word("行く", verb, 100, "動詞,イク,イク");
    word("です", verb, 100, "助動詞,デス,デス");
    word("は", particle, 50, "助詞,ワ,ハ");
    word("へ", particle, 50, "助詞,エ,ヘ");
    word("を", particle, 50, "助詞,オ,ヲ");
    word("が", particle, 50, "助詞,ガ,ガ");
    word("に", particle, 50, "助詞,ニ,ニ");
    word("の", particle, 50, "助詞,ノ,ノ");
    word("と", particle, 50, "助詞,ト,ト");
    word("で", particle, 50, "助詞,デ,デ");
    word("も", particle, 50, "助詞,モ,モ");
    word("から", particle, 50, "助詞,カラ,カラ");
    for (const char* key : {"。", "、", "「", "」", "！", "？"}) word(key, symbol, 20, "記号,*,*");
    // The key of an unknown-word entry is its category's name. HIRAGANA, number 6, costs 3000 more
    // than the rest, which favours listed words over unknown hiragana runs.
    for (std::size_t type = 0; type < contents.categories.size(); ++type)
        contents.unknown.push_back({contents.categories[type], noun, noun, type == 6 ? 8000 : 5000, "名詞,*,*"});
    // Nouns before particles and particles before nouns and verbs are cheap; particle after particle
    // and a sentence that starts with a particle are dear.
    contents.connections = {{{noun, particle}, -200}, {{particle, noun}, -100}, {{particle, verb}, -100},
                        {{particle, particle}, 800}, {{edge, particle}, 500}};
    contents.wordList = {"かんぱい", "東京"};
    return contents;
}

}  // namespace testing::kokoro
