/*
 * Spells one pinyin syllable in vocabulary symbols and reads standard bopomofo back, in both
 * directions by splitting off an initial, rewriting the final and looking the parts up. The
 * constexpr arrays are the only source of the spellings; tables() turns them into hash maps, two
 * of them inverted, which encode and decode share read-only. encode expands contracted pinyin
 * finals before its lookup and decode contracts them after its own, so a change to one set of
 * rewrites needs its counterpart in the other.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

namespace aurelon::MandarinBopomofoMap {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Pinyin initials in the order they are tried as prefixes: the two-letter ones first.
constexpr std::array<std::string_view, 21> initials{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                    "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

// Used in both directions, so the symbols must stay as distinct as the keys. It has to cover each
// entry of `initials`, or encode gives up on syllables that begin with the missing one.
constexpr std::array<Pair, 21> initialMap{{
    {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
    {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
    {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
}};

// Finals in their internal spelling ("ii" and "iii" the apical vowels, "v" for ü) to the vocabulary's
// symbol: sixteen bopomofo letters, ㄭ, and ideographs that stand for compound finals.
constexpr std::array<Pair, 38> finalMap{{
    {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
    {"ao", "ㄠ"},  {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
    {"er", "ㄦ"},  {"i", "ㄧ"},    {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
    {"ve", "月"},  {"ia", "压"},   {"ian", "言"}, {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
    {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
    {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
    {"van", "元"}, {"vn", "云"},
}};

// How a final is written when no initial precedes it.
constexpr std::array<Pair, 23> standaloneFinalSpelling{{
    {"i", "yi"},      {"ia", "ya"},     {"ie", "ye"},    {"iao", "yao"},   {"iou", "you"}, {"ian", "yan"},
    {"in", "yin"},    {"iang", "yang"}, {"ing", "ying"}, {"iong", "yong"}, {"u", "wu"},    {"ua", "wa"},
    {"uo", "wo"},     {"uai", "wai"},   {"uei", "wei"},  {"uan", "wan"},   {"uen", "wen"}, {"uang", "wang"},
    {"ueng", "weng"}, {"v", "yu"},      {"ve", "yue"},   {"van", "yuan"},  {"vn", "yun"},
}};

// Standard bopomofo finals (a lone ㄝ is not one) to the internal spelling.
constexpr std::array<Pair, 35> bopomofoFinalMap{{
    {"ㄚ", "a"},     {"ㄛ", "o"},      {"ㄜ", "e"},     {"ㄞ", "ai"},    {"ㄟ", "ei"},     {"ㄠ", "ao"},
    {"ㄡ", "ou"},    {"ㄢ", "an"},     {"ㄣ", "en"},    {"ㄤ", "ang"},   {"ㄥ", "eng"},    {"ㄦ", "er"},
    {"ㄧ", "i"},     {"ㄧㄚ", "ia"},   {"ㄧㄝ", "ie"},  {"ㄧㄠ", "iao"}, {"ㄧㄡ", "iou"},  {"ㄧㄢ", "ian"},
    {"ㄧㄣ", "in"},  {"ㄧㄤ", "iang"}, {"ㄧㄥ", "ing"}, {"ㄨ", "u"},     {"ㄨㄚ", "ua"},   {"ㄨㄛ", "uo"},
    {"ㄨㄞ", "uai"}, {"ㄨㄟ", "uei"},  {"ㄨㄢ", "uan"}, {"ㄨㄣ", "uen"}, {"ㄨㄤ", "uang"}, {"ㄨㄥ", "ueng"},
    {"ㄩ", "v"},     {"ㄩㄝ", "ve"},   {"ㄩㄢ", "van"}, {"ㄩㄣ", "vn"},  {"ㄩㄥ", "iong"},
}};

using Map = std::unordered_map<std::string_view, std::string_view>;

// emplace keeps the first of two equal keys, so an array read with `inverse` needs distinct second
// members. The views point into string literals, which live as long as the program, so the map
// owns no text.
template <std::size_t N>
Map mapOf(const std::array<Pair, N>& pairs, bool inverse = false) {
    Map map;
    map.reserve(N);
    for (const auto& [key, value] : pairs) map.emplace(inverse ? value : key, inverse ? key : value);
    return map;
}

// Every table, built together on first use.
struct Tables {
    Map initialMap = mapOf(MandarinBopomofoMap::initialMap);
    Map finalMap = mapOf(MandarinBopomofoMap::finalMap);
    Map standaloneFinalSpelling = mapOf(MandarinBopomofoMap::standaloneFinalSpelling);
    Map canonicalFinalForStandalone = mapOf(MandarinBopomofoMap::standaloneFinalSpelling, true);
    Map bopomofoInitialMap = mapOf(MandarinBopomofoMap::initialMap, true);
    Map bopomofoFinalMap = mapOf(MandarinBopomofoMap::bopomofoFinalMap);
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

std::optional<std::string_view> lookUp(const Map& map, std::string_view key) {
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> options) {
    for (const std::string_view option : options) {
        if (text == option) return true;
    }
    return false;
}

}  // namespace

std::string normalizePinyinForLookup(std::string_view syllable) {
    return std::string(lookUp(tables().canonicalFinalForStandalone, syllable).value_or(syllable));
}

// Compares the whole final, so "in" after z is left alone. It has to run before the symbol lookup:
// shi must become sh + iii to give 十, where a plain i would give ㄧ.
void sibilantIFix(std::string_view initial, std::string& final) {
    if (final != "i") return;
    if (isOneOf(initial, {"z", "c", "s"})) {
        final = "ii";
    } else if (isOneOf(initial, {"zh", "ch", "sh", "r"})) {
        final = "iii";
    }
}

// Splits the syllable into initial and final, rewrites the final in steps whose order matters,
// then joins the symbols. For liu 2 the initial is l, the final iu becomes iou, and the result is
// ㄌ又2.
std::optional<std::string> encode(std::string_view syllable, std::int64_t tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    // Every key of the tables is lower-case ASCII, and no other text is canonically equal to one: any
    // other byte ends up in a final that has no symbol.
    for (const char byte : syllable) {
        // The cast is needed where char is signed: 0xFF would otherwise compare as a negative
        // number and pass.
        if (static_cast<unsigned char>(byte) >= 0x80) return std::nullopt;
    }
    const Tables& t = tables();
    // Neither y nor w is an initial, so syllables written with them are turned into bare finals
    // first: yuan becomes van, which matches no initial and is looked up whole.
    const std::string_view canonicalForm = lookUp(t.canonicalFinalForStandalone, syllable).value_or(syllable);
    std::string_view initial;
    // The first match wins, so the list order counts: with z ahead of zh, zhong would split into z
    // and hong, and hong has no symbol.
    for (const std::string_view candidate : initials) {
        if (canonicalForm.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final(canonicalForm.substr(initial.size()));
    sibilantIFix(initial, final);
    // A u written after j, q or x stands for ü. This has to precede the expansions below: jun
    // becomes j + vn and gives 云, whereas un expanded first would end as ven, which has no symbol.
    if (isOneOf(initial, {"j", "q", "x"}) && final.starts_with('u')) final[0] = 'v';
    // Pinyin contracts these finals only after an initial, so a bare ui, un or iu is left as it is
    // and finds no symbol.
    if (!initial.empty()) {
        if (final == "ui") {
            final = "uei";
        } else if (final == "un") {
            final = "uen";
        } else if (final == "iu") {
            final = "iou";
        }
    }
    bool marker = erhua;
    // Here the r-colouring is folded into the final, so the R must not be added as well; e without
    // an initial keeps its final and takes the R.
    if (erhua && !initial.empty() && final == "e") {
        final = "er";
        marker = false;
    }
    std::string out;
    if (!initial.empty()) {
        const auto symbol = lookUp(t.initialMap, initial);
        if (!symbol) return std::nullopt;
        out += *symbol;
    }
    // An empty final is accepted: m on its own is all initial and gives ㄇ with its digit.
    if (!final.empty()) {
        const auto symbol = lookUp(t.finalMap, final);
        if (!symbol) return std::nullopt;
        out += *symbol;
    }
    if (marker) out += 'R';
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

// Takes the tone digit from the back and the initial from the front; what is left must match one
// final as a whole. ㄓㄨㄥˋ splits into ㄓ, ㄨㄥ and 4, and zh with ueng is then written zhong.
std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo) {
    const std::string withDigit = MandarinPolyphoneCatalog::toneDigitForm(bopomofo);
    if (withDigit.empty()) return std::nullopt;
    const std::vector<std::size_t> bounds = MandarinText::characterBoundaries(withDigit);
    const std::size_t lastStart = bounds[bounds.size() - 2];
    const std::string_view last = std::string_view(withDigit).substr(lastStart);
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    std::string_view body = std::string_view(withDigit).substr(0, lastStart);
    if (body.empty()) return std::nullopt;

    // Bopomofo letters have no canonical equivalents, so whole-string comparison is exact.
    const Tables& t = tables();
    std::string_view initial;
    // bounds[1] is the end of the first character. The body is not empty here, so that character
    // cannot be the tone digit.
    if (const auto found = lookUp(t.bopomofoInitialMap, body.substr(0, bounds[1]))) {
        initial = *found;
        body.remove_prefix(bounds[1]);
    }
    std::string final;
    if (!body.empty()) {
        const auto found = lookUp(t.bopomofoFinalMap, body);
        if (!found) return std::nullopt;
        final = *found;
    } else if (isOneOf(initial, {"zh", "ch", "sh", "r", "z", "c", "s"})) {
        // Bopomofo leaves the apical vowel after these seven initials unwritten, while pinyin
        // spells it i: ㄓ is zhi.
        final = "i";
    } else {
        return std::nullopt;
    }

    // Returns to written pinyin. After j, q and x the v is written u, so ㄐㄩㄝ gives jue; after n
    // and l it stays, so ㄌㄩ gives lv.
    if (!initial.empty()) {
        if (final == "ueng") {
            final = "ong";
        } else if (final == "iou") {
            final = "iu";
        } else if (final == "uei") {
            final = "ui";
        } else if (final == "uen") {
            final = "un";
        }
        if (isOneOf(initial, {"j", "q", "x"}) && final.starts_with('v')) final[0] = 'u';
    } else if (const auto spelled = lookUp(t.standaloneFinalSpelling, final)) {
        final = *spelled;
    }
    MandarinPinyinNormalizer::Syllable syllable;
    syllable.base = std::string(initial) + final;
    syllable.tone = last[0] - '0';
    return syllable;
}

const std::set<std::string>& symbolCharacters() {
    static const std::set<std::string> characters = [] {
        std::set<std::string> out;
        for (const auto& [key, symbol] : initialMap) out.emplace(symbol);
        for (const auto& [key, symbol] : finalMap) out.emplace(symbol);
        return out;
    }();
    return characters;
}

const std::set<std::string>& allowedPunctuation() {
    static const std::set<std::string> characters{
        ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " ",
    };
    return characters;
}

// The canonical form is computed only when the exact lookup fails. Canonical equivalence does not
// join full-width forms to ASCII ones, so ， is not taken for a comma.
bool isAllowedPunctuation(std::string_view character) {
    const std::set<std::string>& set = allowedPunctuation();
    if (set.contains(std::string(character))) return true;
    return set.contains(MandarinText::canonical(character));
}

}  // namespace aurelon::MandarinBopomofoMap
