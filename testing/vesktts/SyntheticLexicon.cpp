/*
 * Builds a reproducible benchmark lexicon and prose to go with it. syntheticLexicon lays its rows
 * out in a fixed order: function words, then number words, then invented words from randomWord.
 * The aux tables and syntheticProse find the invented words by position, starting right after the
 * first two groups, so that order is part of the contract between the two functions. Each function
 * seeds its own generator, and adding, removing or moving a random draw changes everything
 * generated after it.
 */
#include "testing/vesktts/SyntheticLexicon.h"

#include <algorithm>
#include <random>
#include <unordered_set>
#include <utility>

namespace testing::vesktts {

namespace {

// Spelling and sound of syllable pieces.
using Piece = std::pair<const char*, const char*>;
// Pieces are picked with equal chance, so a repeated entry is a weight: the empty coda is listed
// twice and ends 2 of 12 syllables. Spellings may share a sound, as "c" and "k" do, but nuclei are
// never empty, so no syllable is either.
constexpr Piece kOnsets[] = {{"b", "b"},   {"c", "k"},   {"d", "d"},   {"f", "f"},  {"g", "ɡ"},  {"h", "h"},
                             {"j", "dʒ"},  {"k", "k"},   {"l", "l"},   {"m", "m"},  {"n", "n"},  {"p", "p"},
                             {"r", "ɹ"},   {"s", "s"},   {"t", "t"},   {"v", "v"},  {"w", "w"},  {"st", "st"},
                             {"tr", "tɹ"}, {"br", "bɹ"}, {"ch", "tʃ"}, {"sh", "ʃ"}, {"th", "θ"}, {"", ""}};
constexpr Piece kNuclei[] = {{"a", "æ"},   {"e", "ɛ"},   {"i", "ɪ"},   {"o", "ɑ"},   {"u", "ʌ"},
                             {"ee", "iː"}, {"oo", "uː"}, {"ai", "eɪ"}, {"ou", "aʊ"}, {"er", "ɚ"}};
constexpr Piece kCodas[] = {{"", ""},   {"", ""},     {"n", "n"},  {"r", "ɹ"},  {"s", "s"}, {"t", "t"},
                            {"l", "l"}, {"nd", "nd"}, {"ck", "k"}, {"ng", "ŋ"}, {"m", "m"}, {"x", "ks"}};

// A null unstr or vowel means that the word has no such form, and the row's column then stays
// absent.
struct FunctionWord {
    const char* word;
    const char* mid;
    const char* unstr;
    const char* vowel;
};
constexpr FunctionWord kFunctionWords[] = {
    {"the", "ðə", "ðə", "ðiː"},
    {"a", "ɐ", "ɐ", "ɐn"},
    {"of", "ʌv", "əv", nullptr},
    {"to", "tuː", "tə", "tuːw"},
    {"and", "ænd", "ənd", nullptr},
    {"in", "ɪn", nullptr, nullptr},
    {"is", "ɪz", nullptr, nullptr},
    {"it", "ɪt", nullptr, "ɪɾ"},
    {"that", "ðæt", "ðət", "ðæɾ"},
    {"for", "fɔːɹ", "fɚ", nullptr},
    {"was", "wʌz", "wəz", nullptr},
    {"on", "ɑːn", nullptr, nullptr},
    {"with", "wɪð", nullptr, nullptr},
    {"he", "hiː", "hi", nullptr},
    {"as", "æz", "əz", nullptr},
    {"you", "juː", "jə", nullptr},
    {"at", "æt", "ət", "æɾ"},
    {"be", "biː", nullptr, nullptr},
    {"this", "ðɪs", nullptr, nullptr},
    {"have", "hæv", "həv", nullptr},
    {"from", "fɹʌm", "fɹəm", nullptr},
    {"or", "ɔːɹ", "ɚ", nullptr},
    {"by", "baɪ", nullptr, nullptr},
    {"not", "nˈɑːt", nullptr, nullptr},
    {"but", "bʌt", "bət", "bʌɾ"},
    {"what", "wʌt", nullptr, "wʌɾ"},
    {"all", "ˈɔːl", nullptr, nullptr},
    {"were", "wɜː", "wɚ", "wɜːɹ"},
    {"we", "wiː", nullptr, nullptr},
    {"when", "wɛn", nullptr, nullptr},
    {"can", "kæn", "kən", nullptr},
    {"there", "ðɛɹ", "ðɚ", nullptr},
    {"an", "æn", "ən", nullptr},
    {"your", "jʊɹ", "jɚ", nullptr},
    {"which", "wɪtʃ", nullptr, nullptr},
    {"their", "ðɛɹ", nullptr, nullptr},
    {"said", "sˈɛd", nullptr, nullptr},
    {"if", "ɪf", nullptr, nullptr},
    {"will", "wɪl", "wəl", nullptr},
    {"she", "ʃiː", nullptr, nullptr},
};

struct Word {
    std::string spelling;
    std::string sound;
};

// Joins one to four syllables, building spelling and sound in step. The stress mark goes between
// onset and nucleus: the single syllable "st" + "ee" + "n" gives the spelling "steen" and the
// sound "stˈiːn".
Word randomWord(std::mt19937& random) {
    // The weights are percentages for 0 to 4 syllables. The zero weight for 0 matters: without a
    // syllable the upper bound of the stress range below would be -1.
    std::discrete_distribution<int> syllableCount{0, 18, 40, 28, 14};
    const int syllables = syllableCount(random);
    // Stress falls on the first or second syllable. A secondary mark follows two syllables later
    // if the word is long enough: with three syllables, only when the first is stressed.
    const int stressed = std::uniform_int_distribution<int>(0, std::min(syllables - 1, 1))(random);
    Word word;
    for (int s = 0; s < syllables; ++s) {
        const Piece& onset = kOnsets[random() % std::size(kOnsets)];
        const Piece& nucleus = kNuclei[random() % std::size(kNuclei)];
        const Piece& coda = kCodas[random() % std::size(kCodas)];
        word.spelling += onset.first;
        word.spelling += nucleus.first;
        word.spelling += coda.first;
        word.sound += onset.second;
        if (s == stressed) word.sound += "ˈ";
        if (s == stressed + 2) word.sound += "ˌ";
        word.sound += nucleus.second;
        word.sound += coda.second;
    }
    return word;
}

}  // namespace

// Needs at least 64 rows: the 40 function words and 23 number words are added whatever the count,
// and the tables at the end index the invented rows after them. The result repeats for the same
// arguments with the same standard library, since the standard leaves the algorithms of the random
// distributions open.
SyntheticLexicon syntheticLexicon(std::size_t rows, unsigned seed) {
    std::mt19937 random(seed);
    SyntheticLexicon lexicon;
    lexicon.rows.reserve(rows);
    std::unordered_set<std::string> seen;
    for (const FunctionWord& f : kFunctionWords) {
        LexiconRow row{f.word, f.mid};
        if (f.unstr) row.unstr = f.unstr;
        if (f.vowel) row.vowel = f.vowel;
        row.pause = std::string(f.mid);
        lexicon.rows.push_back(row);
        lexicon.functionWords.emplace_back(f.word);
        seen.insert(f.word);
    }
    // The literal 23 used further down, here and in syntheticProse, is the length of this list;
    // change them together.
    for (const char* number :
         {"zero",     "one",   "two",     "three",  "four",    "five",     "six",   "seven",
          "eight",    "nine",  "ten",     "twenty", "thirty",  "forty",    "fifty", "hundred",
          "thousand", "point", "dollars", "cents",  "percent", "nineteen", "oh"}) {
        lexicon.rows.push_back({number, std::string("nˈʌm") + number});
        seen.insert(number);
    }
    while (lexicon.rows.size() < rows) {
        Word word = randomWord(random);
        // Syllables can spell a word that is already there, such as "th" + "e" or "t" + "e" + "n".
        // Such a draw is dropped and the loop goes on until the row count is reached.
        if (!seen.insert(word.spelling).second) continue;
        LexiconRow row{word.spelling, word.sound};
        // Kinds 0 to 2 of 21 make the one row in seven with context forms: all three get final,
        // vowel and pause, kind 0 also unstr and kind 1 also start. Kind 3 makes a name.
        const unsigned kind = random() % 21;
        if (kind < 3) {
            // Context forms, as a lexicon lists them for the words whose sound changes with place.
            row.final = word.sound;
            row.vowel = word.sound + "ɹ";
            row.pause = word.sound;
            if (kind == 0) {
                // The first half of the sound, cut where a character starts.
                std::size_t half = word.sound.size() / 2;
                while (half > 0 && (static_cast<unsigned char>(word.sound[half]) & 0xC0) == 0x80) --half;
                // UTF-8 continuation bytes have the form 10xxxxxx, so the cut steps back over
                // them. "bˈæ" has 5 bytes and half is 2, the second byte of the stress mark; the
                // cut moves to 1 and leaves "b".
                row.unstr = word.sound.substr(0, half);
            }
            if (kind == 1) row.start = word.sound;
        } else if (kind == 3) {
            // The set of seen words keeps the lowercase spelling, so no other row differs from a
            // name only by its capital.
            row.word[0] = static_cast<char>(row.word[0] - 'a' + 'A');  // a name
        }
        lexicon.rows.push_back(std::move(row));
    }
    // Phrases of a function word and a lexicon word, homographs and word classes.
    const std::size_t first = lexicon.functionWords.size() + 23;
    // The lower bound of 1 keeps the remainders below from dividing by zero.
    const std::size_t invented = std::max<std::size_t>(lexicon.rows.size() - first, 1);
    // The stride spreads the picks over the invented rows. With 10,000 rows, invented is 9,937: i
    // = 0 takes row 63, i = 1 row 160, and i = 103 wraps round to row 117.
    for (std::size_t i = 0; i < 600; ++i) {
        const LexiconRow& row = lexicon.rows[first + i * 97 % invented];
        const std::string& function = lexicon.functionWords[i % lexicon.functionWords.size()];
        AuxPhrase& phrase = lexicon.aux.phrases[function + " " + row.word];
        phrase.forms["mid"] = "ðə " + row.mid;
        if (i % 3 == 0) phrase.forms["final"] = "ðə " + row.mid;
        // This three-word key begins with the two-word key just added, so the table holds phrases
        // that are prefixes of longer ones.
        if (i % 5 == 0)
            lexicon.aux.phrases[function + " " + row.word + " " + function].forms["mid"] = row.mid;
    }
    for (std::size_t i = 0; i < 300; ++i) {
        const LexiconRow& row = lexicon.rows[first + i * 131 % invented];
        lexicon.aux.homographs[row.word] = {
            {"verb", row.mid + "v"}, {"past", row.mid + "d"}, {"noun", row.mid}};
    }
    lexicon.aux.flagSets = {{"verbf", {"to", "will", "can"}},
                            {"verbsf", {"he", "she", "it"}},
                            {"nounf", {"the", "a", "an", "your", "their"}},
                            {"pastf", {"have", "was", "were"}},
                            {"verbextend", {"not"}},
                            {"pause", {"and", "but", "which"}},
                            {"brk", {"when", "if"}},
                            {"allcaps", {"nasa", "unesco"}},
                            {"abbrev", {"unesco"}}};
    return lexicon;
}

// Needs a lexicon with at least one invented row, or the range of pick would be empty. A count of
// zero or less gives an empty string.
std::string syntheticProse(const SyntheticLexicon& lexicon, int words, unsigned seed) {
    std::mt19937 random(seed);
    const std::size_t first = lexicon.functionWords.size() + 23;
    std::uniform_int_distribution<std::size_t> pick(first, lexicon.rows.size() - 1);
    std::uniform_int_distribution<int> sentenceLength(6, 20);
    std::string text;
    int written = 0;
    while (written < words) {
        // The last sentence is cut to the words that are left, so it can be shorter than 6: for 25
        // words, a first sentence of 20 leaves 5.
        const int length = std::min(sentenceLength(random), words - written);
        for (int w = 0; w < length; ++w) {
            std::string word;
            // Out of 100 draws, on average 50 are function words, 2 numbers, 1 an amount, 1 an
            // unknown word, 2 compounds, 1 a quoted word and 43 plain lexicon words. A compound
            // counts as one word.
            const unsigned kind = random() % 100;
            if (kind < 50) {
                word = lexicon.functionWords[random() % lexicon.functionWords.size()];
            } else if (kind < 52) {
                word = std::to_string(random() % 3000);
            } else if (kind < 53) {
                // Cents run from 10 to 99, which gives two digits without padding.
                word = "$" + std::to_string(random() % 100) + "." + std::to_string(10 + random() % 90);
            } else if (kind < 54) {
                word = "Zqx" + std::to_string(random() % 10) + "Blorp";  // no lexicon has it
            } else if (kind < 56) {
                word = lexicon.rows[pick(random)].word + "-" + lexicon.rows[pick(random)].word;
            } else if (kind < 57) {
                word = "\"" + lexicon.rows[pick(random)].word + "\"";
            } else {
                word = lexicon.rows[pick(random)].word;
            }
            // Only a lowercase ASCII letter is raised, so a sentence that opens with a digit, a
            // dollar sign or a quotation mark stays as it is.
            if (w == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
            if (!text.empty()) text += ' ';
            text += word;
            // The last word gets no comma, because the end mark follows it directly.
            if (w + 1 < length && random() % 9 == 0) text += ',';
        }
        const unsigned end = random() % 10;
        text += end < 7 ? "." : end < 9 ? "?" : "!";
        written += length;
    }
    return text;
}

}  // namespace testing::vesktts
