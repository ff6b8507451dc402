/*
 * Turns Japanese text into a phoneme string. phonemize drives the stages: normalize folds the text
 * and spells digits in kana, the tokenizer splits it into words with readings, romajiTokens joins
 * listed words and decides the spacing, and romajiWord spells a word by handing its kana, with
 * both neighbours, to singleMapping. normalize has to run first, since the tokenizer must see
 * numbers already in kana. The finished string is then tidied: spaces are collapsed, parentheses
 * become guillemets, and spaces around ʔ are dropped.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseCutlet.h"

#include <algorithm>
#include <unordered_map>

#include "aurelon/tts/kokoro/g2p/japanese/JapaneseNumberReader.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseTokenizer.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

// MARK: - word list

JapaneseWordList::JapaneseWordList(const std::vector<std::string>& words) {
    for (const std::string& word : words) insert(word);
}

void JapaneseWordList::insert(std::string word) {
    // The length is in bytes, the unit contains compares in, and must be read before the move
    // leaves word unspecified.
    longest_ = std::max(longest_, word.size());
    words_.insert(std::move(word));
}

bool JapaneseWordList::contains(std::string_view text) const {
    // With an empty list longest_ is 0, so a non-empty text is turned down before it is hashed.
    return text.size() <= longest_ && words_.find(text) != words_.end();
}

namespace {

// is_transparent, together with std::equal_to<>, lets find take a string_view without building a
// std::string key.
struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

// ん, っ, ー and the iteration marks have no entry; singleMapping answers for them itself. The table
// is built on first use and constant afterwards, so the pointers kana hands out stay valid.
const Table& kanaTable() {
    static const Table table{
        // single kana
        {"ぁ", "a"}, {"あ", "a"}, {"ぃ", "i"}, {"い", "i"}, {"ぅ", "ɯ"},
        {"う", "ɯ"}, {"ぇ", "e"}, {"え", "e"}, {"ぉ", "o"}, {"お", "o"},
        {"か", "ka"}, {"が", "ɡa"}, {"き", "kʲi"}, {"ぎ", "ɡʲi"}, {"く", "kɯ"},
        {"ぐ", "ɡɯ"}, {"け", "ke"}, {"げ", "ɡe"}, {"こ", "ko"}, {"ご", "ɡo"},
        {"さ", "sa"}, {"ざ", "ʣa"}, {"し", "ɕi"}, {"じ", "ʥi"}, {"す", "sɨ"},
        {"ず", "zɨ"}, {"せ", "se"}, {"ぜ", "ʣe"}, {"そ", "so"}, {"ぞ", "ʣo"},
        {"た", "ta"}, {"だ", "da"}, {"ち", "ʨi"}, {"ぢ", "ʥi"}, {"つ", "ʦɨ"},
        {"づ", "zɨ"}, {"て", "te"}, {"で", "de"}, {"と", "to"}, {"ど", "do"},
        {"な", "na"}, {"に", "ɲi"}, {"ぬ", "nɯ"}, {"ね", "ne"}, {"の", "no"},
        {"は", "ha"}, {"ば", "ba"}, {"ぱ", "pa"}, {"ひ", "çi"}, {"び", "bʲi"},
        {"ぴ", "pʲi"}, {"ふ", "ɸɯ"}, {"ぶ", "bɯ"}, {"ぷ", "pɯ"}, {"へ", "he"},
        {"べ", "be"}, {"ぺ", "pe"}, {"ほ", "ho"}, {"ぼ", "bo"}, {"ぽ", "po"},
        {"ま", "ma"}, {"み", "mʲi"}, {"む", "mɯ"}, {"め", "me"}, {"も", "mo"},
        {"ゃ", "ja"}, {"や", "ja"}, {"ゅ", "jɯ"}, {"ゆ", "jɯ"}, {"ょ", "jo"},
        {"よ", "jo"}, {"ら", "ɾa"}, {"り", "ɾʲi"}, {"る", "ɾɯ"}, {"れ", "ɾe"},
        {"ろ", "ɾo"}, {"ゎ", "βa"}, {"わ", "βa"}, {"ゐ", "i"}, {"ゑ", "e"},
        {"を", "o"}, {"ゔ", "vɯ"}, {"ゕ", "ka"}, {"ゖ", "ke"}, {"ヷ", "va"},
        {"ヸ", "vʲi"}, {"ヹ", "ve"}, {"ヺ", "vo"}, {"\u309A", ""}, {"\u3099", ""},
        // pairs, spoken at their second kana
        {"いぇ", "je"}, {"うぃ", "βi"}, {"うぇ", "βe"}, {"うぉ", "βo"}, {"きぇ", "kʲe"},
        {"きゃ", "kʲa"}, {"きゅ", "kʲɨ"}, {"きょ", "kʲo"}, {"ぎゃ", "ɡʲa"}, {"ぎゅ", "ɡʲɨ"},
        {"ぎょ", "ɡʲo"}, {"くぁ", "kᵝa"}, {"くぃ", "kᵝi"}, {"くぇ", "kᵝe"}, {"くぉ", "kᵝo"},
        {"ぐぁ", "ɡᵝa"}, {"ぐぃ", "ɡᵝi"}, {"ぐぇ", "ɡᵝe"}, {"ぐぉ", "ɡᵝo"}, {"しぇ", "ɕe"},
        {"しゃ", "ɕa"}, {"しゅ", "ɕɨ"}, {"しょ", "ɕo"}, {"じぇ", "ʥe"}, {"じゃ", "ʥa"},
        {"じゅ", "ʥɨ"}, {"じょ", "ʥo"}, {"ちぇ", "ʨe"}, {"ちゃ", "ʨa"}, {"ちゅ", "ʨɨ"},
        {"ちょ", "ʨo"}, {"ぢゃ", "ʥa"}, {"ぢゅ", "ʥɨ"}, {"ぢょ", "ʥo"}, {"つぁ", "ʦa"},
        {"つぃ", "ʦʲi"}, {"つぇ", "ʦe"}, {"つぉ", "ʦo"}, {"てぃ", "tʲi"}, {"てゅ", "tʲɨ"},
        {"でぃ", "dʲi"}, {"でゅ", "dʲɨ"}, {"とぅ", "tɯ"}, {"どぅ", "dɯ"}, {"にぇ", "ɲe"},
        {"にゃ", "ɲa"}, {"にゅ", "ɲɨ"}, {"にょ", "ɲo"}, {"ひぇ", "çe"}, {"ひゃ", "ça"},
        {"ひゅ", "çɨ"}, {"ひょ", "ço"}, {"びゃ", "bʲa"}, {"びゅ", "bʲɨ"}, {"びょ", "bʲo"},
        {"ぴゃ", "pʲa"}, {"ぴゅ", "pʲɨ"}, {"ぴょ", "pʲo"}, {"ふぁ", "ɸa"}, {"ふぃ", "ɸʲi"},
        {"ふぇ", "ɸe"}, {"ふぉ", "ɸo"}, {"ふゅ", "ɸʲɨ"}, {"ふょ", "ɸʲo"}, {"みゃ", "mʲa"},
        {"みゅ", "mʲɨ"}, {"みょ", "mʲo"}, {"りゃ", "ɾʲa"}, {"りゅ", "ɾʲɨ"}, {"りょ", "ɾʲo"},
        {"ゔぁ", "va"}, {"ゔぃ", "vʲi"}, {"ゔぇ", "ve"}, {"ゔぉ", "vo"}, {"ゔゅ", "bʲɨ"},
        {"ゔょ", "bʲo"},
        // punctuation
        {"。", "."}, {"、", ","}, {"？", "?"}, {"！", "!"}, {"「", "“"},
        {"」", "”"}, {"『", "“"}, {"』", "”"}, {"：", ":"}, {"；", ";"},
        {"（", "("}, {"）", ")"}, {"《", "("}, {"》", ")"}, {"【", "["},
        {"】", "]"}, {"・", " "}, {"，", ","}, {"～", "—"}, {"〜", "—"},
        {"—", "—"}, {"«", "“"}, {"»", "”"},
    };
    return table;
}

// Null means there is no entry, which differs from an entry with empty phonemes, such as the
// combining marks U+3099 and U+309A.
const std::string* kana(std::string_view key) {
    if (key.empty()) return nullptr;
    const auto found = kanaTable().find(key);
    return found == kanaTable().end() ? nullptr : &found->second;
}

bool oneOf(std::string_view character, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// Small kana that fuse with the kana before them. っ is not in the set, because singleMapping
// treats it separately.
bool isSutegana(std::string_view c) { return oneOf(c, {"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"}); }
bool isOdoriji(std::string_view c) { return oneOf(c, {"〃", "々", "ゝ", "ゞ", "ヽ", "ヾ"}); }

// Small katakana U+31F0 to U+31FF to their full-size forms.
std::optional<std::string_view> fullSizeKatakana(std::string_view c) {
    // Paired with full by index, so both arrays must keep the same length and order: ㇰ and ク are
    // both at 0.
    static constexpr std::string_view small[]{"ㇰ", "ㇱ", "ㇲ", "ㇳ", "ㇴ", "ㇵ", "ㇶ", "ㇷ",
                                              "ㇸ", "ㇹ", "ㇺ", "ㇻ", "ㇼ", "ㇽ", "ㇾ", "ㇿ"};
    static constexpr std::string_view full[]{"ク", "シ", "ス", "ト", "ヌ", "ハ", "ヒ", "フ",
                                             "ヘ", "ホ", "ム", "ラ", "リ", "ル", "レ", "ロ"};
    for (std::size_t i = 0; i < std::size(small); ++i)
        if (c == small[i]) return full[i];
    return std::nullopt;
}

char32_t firstScalar(std::string_view text) {
    std::size_t index = 0;
    return text.empty() ? 0 : unicode::nextCodePoint(text, index);
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) so that a whole scalar goes, not one byte:
// "kɯ" is three bytes and becomes "k".
std::string dropLastScalar(std::string text) {
    if (text.empty()) return text;
    std::size_t end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The user-perceived characters of the text, as views into it.
std::vector<std::string_view> characters(std::string_view text) {
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(text);
    std::vector<std::string_view> out;
    out.reserve(bounds.size());
    // Each character lies between two neighbouring bounds. Testing i + 1 also keeps an empty
    // bounds list from wrapping below zero. The views point into text, which must outlive them.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// MARK: - text forms

std::string JapaneseCutlet::foldingHalfWidthForms(std::string_view text) {
    // Half-width scalars wait here until their run ends, so that NFKC sees a kana and its voicing
    // mark together: ｶ followed by ﾞ composes to ガ, which folding them one at a time could not do.
    std::u32string pending;
    std::string out;
    out.reserve(text.size());
    const auto flush = [&] {
        if (pending.empty()) return;
        out += unicode::nfkc(unicode::fromCodePoints(pending));
        pending.clear();
    };
    for (std::size_t index = 0; index < text.size();) {
        const char32_t scalar = unicode::nextCodePoint(text, index);
        if (scalar >= 0xFF61 && scalar <= 0xFF9F) {
            pending.push_back(scalar);
            continue;
        }
        flush();
        if (scalar == 0xFF5E && index < text.size()) {
            // Looks ahead with a copy of the index, so the digit itself is still read by the next
            // round of the loop.
            std::size_t peek = index;
            if (unicode::isDecimalDigit(unicode::nextCodePoint(text, peek))) {
                unicode::appendUtf8(out, 0x301C);
                continue;
            }
        }
        unicode::appendUtf8(out, scalar);
    }
    flush();
    return out;
}

std::string JapaneseCutlet::katakanaToHiragana(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const char32_t scalar = unicode::nextCodePoint(text, index);
        // The two blocks run in parallel 0x60 apart: カ U+30AB becomes か U+304B. ー and ヷ lie above
        // the range and stay katakana, which is how singleMapping and the table expect them.
        unicode::appendUtf8(out, scalar >= 0x30A1 && scalar <= 0x30F6 ? scalar - 0x60 : scalar);
    }
    return out;
}

bool JapaneseCutlet::isDecimalDigit(std::string_view character) {
    std::size_t index = 0;
    if (character.empty()) return false;
    const char32_t scalar = unicode::nextCodePoint(character, index);
    // The index reaches the end only if the text held a single scalar, so "55" is refused although
    // both of its scalars are digits.
    return index == character.size() && unicode::isDecimalDigit(scalar);
}

// Works in two passes. "３〜５" first becomes "３から５", then NFKC makes the digits ASCII, and each
// digit run is replaced by a space and its reading: " さんから ご".
std::string JapaneseCutlet::normalize(std::string_view text) {
    const std::vector<std::string_view> chars = characters(text);
    std::string mapped;
    mapped.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string_view c = chars[i];
        // Must be tested before NFKC, which turns the full-width "～" into an ASCII "~". Full-width
        // digits already count as decimal here. A wave dash with no digit after it is left as it
        // is.
        if ((c == "〜" || c == "～") && i + 1 < chars.size() && isDecimalDigit(chars[i + 1]))
            mapped += "から";
        else if (const auto full = fullSizeKatakana(c))
            mapped += *full;
        else
            mapped += c;
    }
    std::string out;
    out.reserve(mapped.size());
    std::string run;
    // Writes the digits collected so far as one number. The leading space sets the reading apart
    // from the text before it, so " さん. ご" comes from "3.5", where the point ends the first run.
    const auto flush = [&] {
        if (run.empty()) return;
        out += ' ';
        out += JapaneseNumberReader::hiragana(run);
        run.clear();
    };
    // Kept in a named variable because the loop walks over views into it.
    const std::string folded = unicode::nfkc(mapped);
    for (const std::string_view c : characters(folded)) {
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') {
            run += c;
            continue;
        }
        flush();
        out += c;
    }
    // A number at the very end has no following character to trigger the flush.
    flush();
    return out;
}

// MARK: - kana to phonemes

std::optional<std::string> JapaneseCutlet::addDakuten(std::string_view kana) {
    static constexpr std::string_view plain[]{"か", "き", "く", "け", "こ", "さ", "し", "す", "せ", "そ",
                                              "た", "ち", "つ", "て", "と", "は", "ひ", "ふ", "へ", "ほ"};
    static constexpr std::string_view voiced[]{"が", "ぎ", "ぐ", "げ", "ご", "ざ", "じ", "ず", "ぜ", "ぞ",
                                               "だ", "ぢ", "づ", "で", "ど", "ば", "び", "ぶ", "べ", "ぼ"};
    for (std::size_t i = 0; i < std::size(plain); ++i)
        if (kana == plain[i]) return std::string(voiced[i]);
    return std::nullopt;
}

// Returns what the current character adds to the word, which may be nothing when a neighbour
// carries the sound. The tests run from most to least specific, so their order matters: pairs come
// before lone small kana, and the plain lookup comes last.
std::string JapaneseCutlet::singleMapping(std::string_view previous, std::string_view current,
                                          std::string_view next) {
    const auto value = [](std::string_view key) {
        const std::string* found = kana(key);
        return found ? *found : std::string();
    };
    if (isOdoriji(current)) {
        // A plain mark repeats the previous kana, a voiced one repeats it with dakuten: in すゞき, ゞ
        // sees す, voices it to ず and gives "zɨ". At the start of a word there is nothing to
        // repeat, so the result is empty.
        if (current == "ゝ" || current == "ヽ") return value(previous);
        if (current == "ゞ" || current == "ヾ") {
            const auto voiced = addDakuten(previous);
            return voiced ? value(*voiced) : std::string();
        }
        return {};
    }
    // A pair is written at its second kana: in きゃ, き returns nothing through the next test and ゃ
    // returns "kʲa". The checks for empty neighbours are needed, because an empty neighbour would
    // leave the lone kana as key and a plain き would pass for a pair.
    if (!previous.empty())
        if (const std::string* pair = kana(std::string(previous) + std::string(current))) return *pair;
    if (!next.empty() && kana(std::string(current) + std::string(next))) return {};
    // A small kana that forms no listed pair replaces the vowel of the kana before it: for ちぃ,
    // "ʨi" loses its "i" and gains the "i" of ぃ.
    if (!next.empty() && isSutegana(next)) {
        if (current == "っ") return {};
        return dropLastScalar(value(current)) + value(next);
    }
    // The kana before it has already written this sound, and a small kana standing alone as a word
    // gives nothing.
    if (isSutegana(current)) return {};
    if (current == "ー") return "ː";
    if (current == "っ") return "ʔ";
    // ん takes the place of articulation of the next sound, judged by the first scalar of its
    // phonemes: さんぽ gives "sampo" and さんが gives "saŋɡa". It stays ɴ at the end of a word, before
    // characters without phonemes, and before sounds not listed, as in さんや. The cases must use the
    // table's own IPA letters; ɡ is not the ASCII g.
    if (current == "ん") {
        const std::string* following = kana(next);
        if (!following || following->empty()) return "ɴ";
        switch (firstScalar(*following)) {
            case U'm':
            case U'p':
            case U'b': return "m";
            case U'k':
            case U'ɡ': return "ŋ";
            case U'ɲ':
            case U'ʨ':
            case U'ʥ': return "ɲ";
            case U'n':
            case U't':
            case U'd':
            case U'ɾ':
            case U'z': return "n";
            default: return "ɴ";
        }
    }
    // A character the table lacks becomes an empty string, so kanji left in a reading are silent.
    return value(current);
}

std::string JapaneseCutlet::romajiWord(const Word& word) {
    // Tested before the type, so Latin text passes through even when phonemize has marked it as
    // hiragana. An empty surface also ends here.
    if (isAscii(word.surface)) return word.surface;
    if (word.charType == symbolType) {
        std::string out;
        // Symbols are read from the surface, not the reading, and those the table lacks are copied
        // unchanged.
        for (const std::string_view c : characters(word.surface)) {
            const std::string* found = kana(c);
            if (found)
                out += *found;
            else
                out += c;
        }
        return out;
    }
    if (word.charType != hiraganaType) return {};
    // Splitting by grapheme cluster makes か followed by U+3099 a single key, which the table does
    // not hold; only the composed が is found.
    const std::vector<std::string_view> chars = characters(word.hira);
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i)
        out += singleMapping(i > 0 ? chars[i - 1] : std::string_view(), chars[i],
                             i + 1 < chars.size() ? chars[i + 1] : std::string_view());
    return out;
}

// Joins greedily from the left, always preferring the longest listed run, then spells each
// resulting word and settles on which side of punctuation the space falls.
std::vector<JapaneseCutlet::Token> JapaneseCutlet::romajiTokens(const std::vector<Word>& words,
                                                                const JapaneseWordList& dictionaryWords) {
    // Words the list joins become one word, so their kana are read across the former boundary.
    std::vector<Word> merged;
    std::string joined;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < words.size();) {
        // Only neighbours of the same character type may be joined, so j marks the end of the
        // stretch that can be considered.
        std::size_t j = i + 1;
        while (j < words.size() && words[j].charType == words[i].charType) ++j;
        joined.clear();
        // cuts[n] is the byte length of the first n surfaces, so each candidate is a prefix of
        // joined and needs no new string.
        cuts.assign(1, 0);
        // Stops once joined exceeds the longest entry, which bounds the work on long stretches.
        // One piece may overshoot: with a 15-byte longest entry and pieces かん, ぱい, の, すし, the cuts
        // are 0, 6, 12, 15 and 21, and contains then rejects the 21-byte prefix.
        for (std::size_t k = i; k < j && joined.size() <= dictionaryWords.longestBytes(); ++k) {
            joined += words[k].surface;
            cuts.push_back(joined.size());
        }
        // Without a match the word stands alone and i still advances by one. A single word is
        // never looked up, since joining it would change nothing.
        std::size_t end = i + 1;
        for (std::size_t candidate = i + cuts.size() - 1; candidate > i + 1; --candidate) {
            if (dictionaryWords.contains(std::string_view(joined).substr(0, cuts[candidate - i]))) {
                end = candidate;
                break;
            }
        }
        Word group{words[i].surface, words[i].hira, words[i].charType};
        for (std::size_t k = i + 1; k < end; ++k) {
            group.surface += words[k].surface;
            group.hira += words[k].hira;
        }
        merged.push_back(std::move(group));
        i = end;
    }

    std::vector<Token> tokens;
    tokens.reserve(merged.size());
    for (const Word& word : merged) {
        std::string r = romajiWord(word);
        Token token{std::move(r), false};
        // Refers into token, so it may be used only until token is moved into the list below.
        const std::string& text = token.surface;
        if (oneOf(word.surface, {"「", "『", "«"}) || text == "(" || text == "[") {
            // An opening bracket clings to what follows: the space goes before it, even if the
            // previous token had given its own up.
            if (!tokens.empty()) tokens.back().space = true;
            token.space = false;
        } else if (oneOf(word.surface, {"」", "』", "»"}) ||
                   (text.size() == 1 && std::string_view("]).,?!:").find(text[0]) != std::string_view::npos)) {
            // Closing marks cling to what precedes them, so they take the previous token's space
            // and carry it after themselves. In "」。" the 」 first gets a space, then loses it to
            // the full stop.
            if (!tokens.empty()) tokens.back().space = false;
            token.space = true;
        } else {
            // A token that is itself a space, as ・ becomes, needs no second one.
            token.space = text != " ";
        }
        tokens.push_back(std::move(token));
    }
    // singleMapping never emits っ, but a symbol word copies characters the table lacks, so one can
    // still reach this point.
    for (Token& token : tokens) {
        for (auto at = token.surface.find("っ"); at != std::string::npos; at = token.surface.find("っ"))
            token.surface.erase(at, std::string_view("っ").size());
    }
    return tokens;
}

// Decides each space by its neighbours in the input, not in the output: "a ʔb" becomes "aʔb",
// while ". ʔb" keeps its space because punctuation precedes it. After ʔ a space survives only
// before an opening or straight quote, and a space that opens the string is kept.
std::string JapaneseCutlet::removingSpacesAroundGlottalStop(std::string_view phonemes) {
    const std::vector<std::string_view> chars = characters(phonemes);
    std::string out;
    out.reserve(phonemes.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string_view c = chars[i];
        if (c == " ") {
            const std::string_view before = i > 0 ? chars[i - 1] : std::string_view();
            const std::string_view after = i + 1 < chars.size() ? chars[i + 1] : std::string_view();
            if (after == "ʔ") {
                if (!before.empty() && !oneOf(before, {"!", "\"", ",", ".", ":", ";", "?", "»", "—", "…", "”"}))
                    continue;
            } else if (before == "ʔ" && !oneOf(after, {"\"", "«", "“"})) {
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string JapaneseCutlet::phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                      const JapaneseWordList& dictionaryWords) {
    if (text.empty()) return {};
    std::vector<Word> words;
    for (JapaneseTokenizer::Word& word : tokenizer.tokenize(normalize(text))) {
        // The pronunciation comes first, then the kana spelling, then the surface for words with
        // neither. The reference may point at word.surface, so hira has to be built before that
        // string is moved below.
        const std::string& reading = !word.pron.empty() ? word.pron : !word.kana.empty() ? word.kana : word.surface;
        std::string hira = katakanaToHiragana(reading);
        // Dictionary words and unknown katakana are read from their kana.
        const int type = word.isUnknown && word.charType != katakanaType ? word.charType : hiraganaType;
        words.push_back({std::move(word.surface), std::move(hira), type});
    }
    std::string written;
    for (const Token& token : romajiTokens(words, dictionaryWords)) {
        written += token.surface;
        if (token.space) written += ' ';
    }
    std::string collapsed;
    collapsed.reserve(written.size());
    // Empty pieces between spaces are skipped, which removes leading, trailing and doubled spaces
    // as well as the gaps left by words without phonemes.
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t space = written.find(' ', at);
        const std::size_t end = space == std::string::npos ? written.size() : space;
        if (end > at) {
            if (!collapsed.empty()) collapsed += ' ';
            collapsed.append(written, at, end - at);
        }
        at = end + 1;
    }
    std::string bracketed;
    bracketed.reserve(collapsed.size());
    // Replacing byte by byte works because UTF-8 never uses ASCII values inside a longer sequence.
    // This must follow romajiTokens, which spaces by "(" and ")", and precede the glottal stop
    // pass, which knows only « and ».
    for (const char c : collapsed) {
        if (c == '(')
            bracketed += "«";
        else if (c == ')')
            bracketed += "»";
        else
            bracketed += c;
    }
    return removingSpacesAroundGlottalStop(bracketed);
}

}  // namespace aurelon
