#include "vori/itn/hi/Cardinal.h"

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/engine/Numbers.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi {
namespace {

struct WordValue {
    const char* word;
    int64_t value;
};

// Every spelling heard for 0 to 99, variants included; a line per ten.
// clang-format off
constexpr WordValue kNumberWords[] = {
    {"शून्य", 0}, {"शुन्य", 0}, {"एक", 1}, {"दो", 2}, {"तीन", 3}, {"चार", 4},
    {"पाँच", 5}, {"पांच", 5}, {"पांचो", 5}, {"छह", 6}, {"छः", 6}, {"छे", 6},
    {"सात", 7}, {"आठ", 8}, {"नौ", 9},
    {"दस", 10}, {"ग्यारह", 11}, {"बारह", 12}, {"तेरह", 13}, {"चौदह", 14},
    {"पंदरह", 15}, {"पंडरह", 15}, {"पंद्रह", 15}, {"पन्द्रह", 15}, {"सोलह", 16}, {"सत्रह", 17},
    {"अठारह", 18}, {"अठाहर", 18}, {"अठाहरवीं", 18}, {"उन्नीस", 19},
    {"बीस", 20}, {"इक्कीस", 21}, {"बाईस", 22}, {"तेईस", 23}, {"चौबीस", 24}, {"पच्चीस", 25},
    {"छब्बीस", 26}, {"सत्ताईस", 27}, {"अट्ठाईस", 28}, {"उनतीस", 29},
    {"तीस", 30}, {"इकतीस", 31}, {"इकत्तीस", 31}, {"बत्तीस", 32}, {"तैंतीस", 33}, {"चौंतीस", 34},
    {"पैंतीस", 35}, {"पैंतिस", 35}, {"छतीस", 36}, {"छत्तीस", 36}, {"सैंतीस", 37},
    {"अड़तीस", 38}, {"उनतालीस", 39},
    {"चालीस", 40}, {"इकतालीस", 41}, {"बयालीस", 42}, {"तैंतालीस", 43}, {"चौवालीस", 44},
    {"पैंतालीस", 45}, {"पैंतालिस", 45}, {"छियालीस", 46}, {"सैंतालीस", 47}, {"अड़तालीस", 48},
    {"उनचास", 49},
    {"पचास", 50}, {"इक्यावन", 51}, {"बावन", 52}, {"तिरपन", 53}, {"तिरेपन", 53}, {"चौवन", 54},
    {"चौंवन", 54}, {"पचपन", 55}, {"छप्पन", 56}, {"सत्तावन", 57}, {"अट्ठावन", 58}, {"उनसठ", 59},
    {"साठ", 60}, {"इकसठ", 61}, {"बासठ", 62}, {"तिरसठ", 63}, {"चौंसठ", 64}, {"पैंसठ", 65},
    {"छियासठ", 66}, {"सरसठ", 67}, {"सड़सठ", 67}, {"अड़सठ", 68}, {"उनहत्तर", 69},
    {"सत्तर", 70}, {"इकहत्तर", 71}, {"बहत्तर", 72}, {"तिहत्तर", 73}, {"चौहत्तर", 74},
    {"पिछत्तर", 75}, {"पचहत्तर", 75}, {"छिहत्तर", 76}, {"सतत्तर", 77}, {"अठत्तर", 78},
    {"अठहत्तर", 78}, {"उनासी", 79}, {"उन्नासी", 79},
    {"अस्सी", 80}, {"इक्यासी", 81}, {"बयासी", 82}, {"तिरासी", 83}, {"चौरासी", 84}, {"पचासी", 85},
    {"पच्चासी", 85}, {"छियासी", 86}, {"सत्तासी", 87}, {"अठासी", 88}, {"नवासी", 89},
    {"नब्बे", 90}, {"इक्यानबे", 91}, {"इक्यानवे", 91}, {"बानवे", 92}, {"तिरानवे", 93},
    {"चौरानवे", 94}, {"पिचानवे", 95}, {"पंचानवे", 95}, {"छियानवे", 96}, {"सत्तानवे", 97},
    {"अट्ठानवे", 98}, {"निन्यानवे", 99}, {"निन्यानवें", 99},
};
// clang-format on

// Falling order: a run is split at the largest scale it holds.
constexpr WordValue kScaleWords[] = {
    {"अरब", 1'000'000'000}, {"करोड़", 10'000'000}, {"लाख", 100'000},
    {"हज़ार", 1'000},        {"हजार", 1'000},      {"सौ", 100},
};

constexpr WordValue kModifiers[] = {
    {"साढ़े", static_cast<int64_t>(Modifier::sadhe)}, {"डेढ़", static_cast<int64_t>(Modifier::dedh)},
    {"पौने", static_cast<int64_t>(Modifier::paune)}, {"पौना", static_cast<int64_t>(Modifier::paune)},
    {"पौन", static_cast<int64_t>(Modifier::paune)}, {"सवा", static_cast<int64_t>(Modifier::sava)},
    {"ढाई", static_cast<int64_t>(Modifier::dhai)},
};

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Table = std::unordered_map<std::string, int64_t, TransparentHash, std::equal_to<>>;

// The tables are stated in the decomposed nukta form the chain works in; decomposing them again
// keeps them right whichever form the source file was saved in.
Table buildTable(std::span<const WordValue> entries) {
    Table table;
    for (const auto& entry : entries) table.emplace(decompose_nukta(entry.word), entry.value);
    return table;
}

const Table& numberTable() {
    static const Table table = buildTable(kNumberWords);
    return table;
}

const Table& scaleTable() {
    static const Table table = buildTable(kScaleWords);
    return table;
}

const Table& modifierTable() {
    static const Table table = buildTable(kModifiers);
    return table;
}

std::optional<int64_t> lookup(const Table& table, std::string_view word) {
    const auto it = table.find(word);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The scale values in the order the compound reader looks for them.
constexpr int64_t kScaleOrder[] = {1'000'000'000, 10'000'000, 100'000, 1'000, 100};

// The compound reader below takes the largest scale a run holds as the first of kScaleOrder it finds,
// and splits on every scale word, so the order must fall and every scale word must be in it.
constexpr bool scalesFallAndCoverTheWords() {
    for (std::size_t k = 1; k < std::size(kScaleOrder); ++k) {
        if (kScaleOrder[k] >= kScaleOrder[k - 1]) return false;
    }
    for (const auto& entry : kScaleWords) {
        bool listed = false;
        for (const int64_t scale : kScaleOrder) listed = listed || scale == entry.value;
        if (!listed) return false;
    }
    return true;
}
static_assert(scalesFallAndCoverTheWords());

// The compound readings of every suffix of a run, fed one word at a time from the run's end.
//
// A run splits at the first word of the largest scale it holds: the words before that word count the
// scale, the words after it are added. Fed from the end, the split of the suffix from word i is the
// split of the suffix from i + 1, unless word i is a scale at least as large, which becomes the split.
// The words between i and the split are read one level down in the same way, with the split as their
// end; each level down holds only smaller scales, so there are at most as many levels as scales and
// one more for a stretch without any. Each word costs a step per level, where reading every suffix on
// its own would cost the square of the run's length or more.
class SuffixNumbers {
public:
    explicit SuffixNumbers(std::size_t end) { levels_[0].end = end; }

    // The reading of words [index, end), given the value and scale of word `index`; every word after
    // it was fed before.
    std::optional<int64_t> feed(std::size_t index, std::optional<int64_t> value,
                                std::optional<int64_t> scale) {
        // Down to the level where the word is the split or where no scale stands...
        std::size_t depth = 0;
        std::optional<int64_t> read;
        while (true) {
            Level& level = levels_[depth];
            if (scale && (level.scale == 0 || *scale >= level.scale)) {
                // The word is the new split; what follows it inside the level is the suffix read last.
                level.wordsAfter = index + 1 < level.end;
                level.after = level.last;
                level.scale = *scale;
                level.split = index;
                levelCount_ = depth + 1;
                read = level.wordsAfter ? checked_add(std::optional<int64_t>(level.scale), level.after)
                                        : (value ? value : scale);
                break;
            }
            if (level.scale == 0) {
                // No scale from here to the level's end: one word reads alone, more are no number.
                read = index + 1 == level.end ? value : std::nullopt;
                break;
            }
            if (levelCount_ == depth + 1) levels_[levelCount_++] = Level{.end = level.split};
            ++depth;
        }
        levels_[depth].last = read;
        // ... and back up: each level above counts its scale in the reading below it.
        while (depth-- > 0) {
            Level& level = levels_[depth];
            const std::optional<int64_t> counted = checked_mul(std::optional<int64_t>(level.scale), read);
            read = level.wordsAfter ? checked_add(counted, level.after) : counted;
            level.last = read;
        }
        return read;
    }

    // The reading of the suffix fed last.
    const std::optional<int64_t>& last() const { return levels_[0].last; }

private:
    struct Level {
        std::size_t end = 0;  // one past the level's last word
        int64_t scale = 0;    // the split's scale; 0 while the level holds none
        std::size_t split = 0;
        bool wordsAfter = false;       // whether words follow the split inside the level
        std::optional<int64_t> after;  // their reading
        std::optional<int64_t> last;   // the reading of the suffix fed last
    };

    std::array<Level, std::size(kScaleOrder) + 1> levels_{};
    std::size_t levelCount_ = 1;
};

std::optional<int64_t> applyModifier(Modifier modifier, std::optional<int64_t> x, int64_t lowest) {
    switch (modifier) {
        case Modifier::sadhe:
        case Modifier::dedh:
            return checked_add(x, lowest / 2);
        case Modifier::sava:
            return checked_add(x, lowest / 4);
        case Modifier::dhai:
            return checked_add(checked_add(x, lowest), lowest / 2);
        case Modifier::paune:
            return checked_sub(x, lowest / 4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> word_to_value(std::string_view word) {
    return lookup(numberTable(), word);
}

std::optional<int64_t> scale_value(std::string_view word) {
    return lookup(scaleTable(), word);
}

std::optional<Modifier> modifier_of(std::string_view word) {
    const auto kind = lookup(modifierTable(), word);
    if (!kind) return std::nullopt;
    return static_cast<Modifier>(*kind);
}

bool is_modifier(std::string_view word) {
    return modifier_of(word).has_value();
}

bool is_number_part(std::string_view word) {
    return word_to_value(word) || scale_value(word) || is_modifier(word);
}

int64_t find_lowest_scale(Words words) {
    int64_t lowest = 0;
    for (const auto word : words) {
        if (const auto scale = scale_value(word); scale && (lowest == 0 || *scale < lowest)) lowest = *scale;
    }
    return lowest == 0 ? 1 : lowest;
}

std::optional<int64_t> parse_compound_number(Words words) {
    if (words.empty()) return std::nullopt;
    SuffixNumbers suffixes(words.size());
    std::optional<int64_t> value;
    for (std::size_t i = words.size(); i-- > 0;)
        value = suffixes.feed(i, word_to_value(words[i]), scale_value(words[i]));
    return value;
}

std::optional<int64_t> words_to_number(Words words) {
    if (words.empty()) return std::nullopt;
    const std::optional<Modifier> modifier = modifier_of(words[0]);
    if (!modifier) return parse_compound_number(words);
    if (words.size() == 1) return std::nullopt;
    const Words rest = words.subspan(1);
    return applyModifier(*modifier, parse_compound_number(rest), find_lowest_scale(rest));
}

NumberRuns::NumberRuns(Words words, RunOf kind) : ends_(words.size() + 1), values_(words.size() + 1) {
    const std::size_t n = words.size();
    ends_[n] = n;
    std::optional<SuffixNumbers> suffixes;
    int64_t lowest = 0;  // the lowest scale of the words after the current one in its run, 0 for none
    for (std::size_t i = n; i-- > 0;) {
        const std::optional<int64_t> value = word_to_value(words[i]);
        const std::optional<int64_t> scale = scale_value(words[i]);
        const std::optional<Modifier> modifier = modifier_of(words[i]);
        const bool inRun = value || scale || (kind == RunOf::number_parts && modifier);
        if (!inRun) {
            ends_[i] = i;
            suffixes.reset();
            continue;
        }
        if (!suffixes) {
            suffixes.emplace(i + 1);
            lowest = 0;
        }
        ends_[i] = i + 1 < n && ends_[i + 1] > i + 1 ? ends_[i + 1] : i + 1;
        // A modifier counts in the reading of the words after it, the reading of the suffix fed last.
        if (modifier && ends_[i] > i + 1)
            values_[i] = applyModifier(*modifier, suffixes->last(), lowest == 0 ? 1 : lowest);
        const std::optional<int64_t> compound = suffixes->feed(i, value, scale);
        if (!modifier) values_[i] = compound;
        if (scale && (lowest == 0 || *scale < lowest)) lowest = *scale;
    }
}

std::size_t NumberRuns::end(std::size_t start) const {
    return start < ends_.size() ? ends_[start] : start;
}

std::optional<int64_t> NumberRuns::value(std::size_t start) const {
    return start < values_.size() ? values_[start] : std::nullopt;
}

std::optional<int64_t> quantity_in_quarters(Words words) {
    if (words.empty()) return std::nullopt;
    const std::optional<Modifier> modifier = modifier_of(words[0]);
    if (!modifier) return checked_mul(words_to_number(words), 4);
    if (words.size() == 1) {
        if (*modifier == Modifier::dedh) return 6;
        if (*modifier == Modifier::dhai) return 10;
        return std::nullopt;
    }
    const Words rest = words.subspan(1);
    const std::optional<int64_t> x4 = checked_mul(parse_compound_number(rest), 4);
    const int64_t lowest = find_lowest_scale(rest);
    switch (*modifier) {
        case Modifier::sadhe:
            return checked_add(x4, checked_mul(lowest, 2));
        case Modifier::sava:
            return checked_add(x4, lowest);
        case Modifier::paune:
            return checked_sub(x4, lowest);
        // डेढ़ and ढाई before a number keep their whole-number reading.
        case Modifier::dedh:
        case Modifier::dhai:
            return checked_mul(words_to_number(words), 4);
    }
    return std::nullopt;
}

std::string format_quarters(int64_t quarters) {
    const bool negative = quarters < 0;
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(quarters) : static_cast<uint64_t>(quarters);
    std::string ascii = negative ? "-" : "";
    ascii += std::to_string(magnitude / 4);
    static constexpr const char* kFractions[] = {"", ".25", ".5", ".75"};
    ascii += kFractions[magnitude % 4];
    return to_devanagari_str(ascii);
}

std::string scaled_decimal(int64_t integer, std::string_view digits, int64_t scale) {
    std::size_t zeros = 0;
    for (int64_t s = scale; s >= 10; s /= 10) ++zeros;
    const bool negative = integer < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(integer) : static_cast<uint64_t>(integer);
    // The digits as written, the point moved right; no arithmetic, so nothing can overflow.
    std::string whole = std::to_string(magnitude);
    std::string fraction(digits);
    if (fraction.size() <= zeros) {
        whole += fraction + std::string(zeros - fraction.size(), '0');
        fraction.clear();
    } else {
        whole += fraction.substr(0, zeros);
        fraction.erase(0, zeros);
    }
    const std::size_t first = std::min(whole.find_first_not_of('0'), whole.size() - 1);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    std::string ascii = (negative ? "-" : "") + whole.substr(first);
    if (!fraction.empty()) ascii += "." + fraction;
    VOXTIL_GCC12_WARNINGS_END
    return to_devanagari_str(ascii);
}

std::string to_devanagari(int64_t value) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return to_devanagari_str((negative ? "-" : "") + std::to_string(magnitude));
    VOXTIL_GCC12_WARNINGS_END
}

std::string to_devanagari_str(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // U+0966 + d, always three bytes: E0 A5 A6+d.
            out += "\xE0\xA5";
            out.push_back(static_cast<char>(0xA6 + (c - '0')));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace cardinal {

std::string process(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    if (words.empty()) return std::string(text);

    // A word may carry one trailing mark, which stays after the number it ends.
    std::vector<std::string_view> cores;
    std::vector<std::string_view> marks;
    for (const auto word : words) {
        const char last = word.back();
        const bool marked =
            last == '!' || last == ',' || last == '.' || last == ':' || last == ';' || last == '?';
        cores.push_back(marked ? word.substr(0, word.size() - 1) : word);
        marks.push_back(marked ? word.substr(word.size() - 1) : std::string_view());
    }

    constexpr std::size_t kLongestNumber = 15;
    std::vector<std::string> pieces;
    const Words coreSpan(cores);
    std::size_t i = 0;
    while (i < words.size()) {
        std::size_t accepted = 0;
        std::optional<int64_t> value;
        for (std::size_t j = std::min(words.size(), i + kLongestNumber); j > i; --j) {
            const Words window = coreSpan.subspan(i, j - i);
            if (is_modifier(window[0]) && window.size() < 2) continue;
            value = words_to_number(window);
            if (value) {
                accepted = j;
                break;
            }
        }
        if (accepted == 0) {
            pieces.emplace_back(words[i]);
            ++i;
            continue;
        }
        pieces.push_back(to_devanagari(*value) + std::string(marks[accepted - 1]));
        i = accepted;
    }
    return join_pieces(pieces);
}

}  // namespace cardinal
}  // namespace vori::itn::hi
