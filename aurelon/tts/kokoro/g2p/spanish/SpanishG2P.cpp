/*
 * Turns Spanish text into a phoneme string by rule, with a lexicon consulted for words of primary
 * stress. phonemize normalizes the text, splits it into tokens, picks a stress level for each
 * word, and gets its phones by spelling an acronym, from the lexicon or from phonemizeWord.
 * phonemizeWord goes from letters to segments to syllables and then writes the phones with stress
 * marks. applyAllophones adapts them to their neighbours and needs the last sound of the word
 * before, so words are handled left to right. join sets the spaces at the end.
 */
#include "aurelon/tts/kokoro/g2p/spanish/SpanishG2P.h"

#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>

#include "aurelon/tts/kokoro/g2p/KokoroAneG2PText.h"
#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::SpanishG2P {

namespace unicode = platform::foundation::unicode;
namespace text = kokoro_g2p;

namespace {

constexpr char32_t kPrimary = U'\u02C8';
constexpr char32_t kSecondary = U'\u02CC';

// Looked up with the lowercased word. Before a pause mark or at the end of the text, phonemize
// raises these words to primary stress all the same.
const std::unordered_set<std::string>& unstressedWords() {
    static const std::unordered_set<std::string> table{
        "de", "la",  "el",  "en", "que", "y",  "los", "a",   "las", "se",   "del", "con",
        "su", "por", "o",   "al", "sus", "si", "lo",  "le",  "sin", "tras", "e",   "quien",
        "u",  "nos", "mis", "me", "te",  "mi", "tu",  "tus", "les", "os",
    };
    return table;
}

const std::unordered_set<std::string>& secondaryWords() {
    static const std::unordered_set<std::string> table{
        "para",   "como",     "entre",   "pero",    "cuando",   "sobre", "desde",
        "hacia",  "hasta",    "quienes", "bajo",    "aunque",   "donde", "mientras",
        "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto",
    };
    return table;
}

// The names are written as Spanish words and go through phonemizeWord, so "j" is read from "jota".
// Accented vowels have no entry, which makes isAcronym refuse a word that holds one.
const std::unordered_map<char32_t, std::string>& letterNames() {
    static const std::unordered_map<char32_t, std::string> table{
        {U'a', "a"},     {U'b', "be"},      {U'c', "ce"},   {U'd', "de"},   {U'e', "e"},   {U'f', "efe"},
        {U'g', "ge"},    {U'h', "ache"},    {U'i', "i"},    {U'j', "jota"}, {U'k', "ka"},  {U'l', "ele"},
        {U'm', "eme"},   {U'n', "ene"},     {U'ñ', "eñe"},  {U'o', "o"},    {U'p', "pe"},  {U'q', "cu"},
        {U'r', "ere"},   {U's', "ese"},     {U't', "te"},   {U'u', "u"},    {U'v', "uve"}, {U'w', "uvedoble"},
        {U'x', "equis"}, {U'y', "igriega"}, {U'z', "zeta"},
    };
    return table;
}

// Keys are the phones of a vowel and the glide after it with accents already removed, so "ai" and
// "ái" both find "I".
const std::unordered_map<std::string, std::string>& fallingDiphthongs() {
    static const std::unordered_map<std::string, std::string> table{
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"},
    };
    return table;
}

// Keyed by phones and not by letters: "gr" is looked up as "ɡɾ" and "cl" as "kl".
const std::unordered_set<std::string>& onsetClusters() {
    static const std::unordered_set<std::string> table{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                       "pl", "bl", "kl", "ɡl", "fl", "tl"};
    return table;
}

// The dash is a pause mark but stands in neither attach table, so join leaves a space on both
// sides of it.
const std::unordered_set<std::string>& pauseMarks() {
    static const std::unordered_set<std::string> table{",", ".", "!", "?", ";",  ":", "—", "…",
                                                       "(", ")", "«", "»", "\"", "“", "”"};
    return table;
}

const std::unordered_set<std::string>& attachLeft() {
    static const std::unordered_set<std::string> table{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    return table;
}

const std::unordered_set<std::string>& attachRight() {
    static const std::unordered_set<std::string> table{"¿", "¡", "(", "«", "“"};
    return table;
}

constexpr std::u32string_view kVowelLetters = U"aeiouáéíóúü";
constexpr std::u32string_view kSpanishLetters = U"abcdefghijklmnopqrstuvwxyzáéíóúüñ";
constexpr std::u32string_view kNasals = U"mnɲŋ";
// I, A and W count as vowels because the diphthong table writes them for "ai", "ei" and "au".
constexpr std::u32string_view kVocalic = U"aeiouɛIAWOɪʊ";

bool in(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}
bool isStressMark(char32_t c) {
    return c == kPrimary || c == kSecondary;
}

std::string utf8(char32_t c) {
    std::string out;
    unicode::appendUtf8(out, c);
    return out;
}

// Gives NUL for empty text, which none of the letter sets here contains.
char32_t firstScalar(std::string_view s) {
    std::size_t index = 0;
    return s.empty() ? U'\0' : unicode::nextCodePoint(s, index);
}

char32_t lastScalar(std::string_view s) {
    const std::u32string scalars = unicode::toCodePoints(s);
    return scalars.empty() ? U'\0' : scalars.back();
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string phones(const std::vector<Segment>& segments, const std::vector<int>& indices) {
    std::string out;
    for (const int i : indices) out += segments[static_cast<std::size_t>(i)].phone;
    return out;
}

}  // namespace

// --- Text -------------------------------------------------------------------------------------------

std::vector<Token> tokenize(std::string_view input) {
    // The boundaries include the start and the end of the input, so n characters give n + 1
    // entries. Cutting by character keeps a combining accent with its letter.
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(input);
    std::vector<Token> tokens;
    std::size_t wordStart = 0, wordEnd = 0;  // the letters collected so far
    const auto flush = [&] {
        if (wordEnd > wordStart)
            tokens.push_back({std::string(input.substr(wordStart, wordEnd - wordStart)), true});
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view c = input.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (text::isLetter(c)) {
            if (wordEnd == wordStart) wordStart = bounds[i];
            wordEnd = bounds[i + 1];
            continue;
        }
        // A digit, a space or "_" leaves no token but still ends the word, so "a1b" gives "a" and
        // "b". flush does not clear the range, hence the reset after it.
        flush();
        wordStart = wordEnd = 0;
        if (text::isWhitespace(c) || text::isNumber(c) || c == "_") continue;
        tokens.push_back({std::string(c), false});
    }
    flush();
    return tokens;
}

// Needs the word in its written case. "PDF" passes, "DNI" fails because it holds a vowel, and six
// letters fail on length. A single letter passes unless it is a vowel or y, so "B" is spelled out
// but "Y" goes to the word rules.
bool isAcronym(std::string_view word) {
    bool ascii = true, hasLower = false;
    for (const char c : word) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        hasLower = hasLower || (c >= 'a' && c <= 'z');
    }
    if (ascii ? hasLower : word != unicode::uppercased(word)) return false;  // capitals only
    const std::string lower = text::lowercased(word);
    // Empty or uncased text equals its own lowercase form and would otherwise get through the test
    // for capitals.
    if (lower == word) return false;
    const std::u32string letters = unicode::toCodePoints(lower);
    for (const char32_t c : letters)
        if (!letterNames().contains(c)) return false;
    if (letters.size() == 1) return !in(U"aeiouy", letters[0]);
    if (letters.size() > 5) return false;
    for (const char32_t c : letters)
        if (in(kVowelLetters, c) || c == U'y') return false;
    return true;
}

// Each name is phonemized with primary stress, then the marks of all but the last are lowered:
// "pdf" gives "pˌedˌeˈefe". Letters without a name are skipped.
std::string spell(std::string_view word) {
    std::vector<std::string> names;
    for (const char32_t c : unicode::toCodePoints(text::lowercased(word)))
        if (const auto found = letterNames().find(c); found != letterNames().end())
            names.push_back(phonemizeWord(found->second, Stress::primary));
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i + 1 < names.size()) text::replaceAll(names[i], "ˈ", "ˌ");
        out += names[i];
    }
    return out;
}

// --- Words ------------------------------------------------------------------------------------------

char32_t stripAccent(char32_t letter) {
    switch (letter) {
        case U'á':
            return U'a';
        case U'é':
            return U'e';
        case U'í':
            return U'i';
        case U'ó':
            return U'o';
        case U'ú':
        case U'ü':
            return U'u';
        default:
            return letter;
    }
}

// Expects lowercase composed text, since a decomposed ñ would lose its tilde with the other
// diacritics. "façade" becomes "facade", while a letter that does not reduce to Spanish ones, such
// as "ß", is dropped.
std::string foldForeign(std::string_view word) {
    bool allSpanish = true;
    for (std::size_t index = 0; index < word.size() && allSpanish;)
        allSpanish = in(kSpanishLetters, unicode::nextCodePoint(word, index));
    if (allSpanish) return std::string(word);
    std::string out;
    for (const std::string& c : text::characters(word)) {
        const std::u32string scalars = unicode::toCodePoints(c);
        if (scalars.size() == 1 && in(kSpanishLetters, scalars[0])) {
            out += c;
            continue;
        }
        std::u32string kept;
        for (const char32_t s : unicode::toCodePoints(unicode::nfd(c)))
            if (!u_hasBinaryProperty(static_cast<UChar32>(s), UCHAR_DIACRITIC)) kept += s;
        // What remains is kept only when every character of it is Spanish.
        bool spanish = !kept.empty();
        for (const std::string& rest : text::characters(unicode::fromCodePoints(kept))) {
            const std::u32string r = unicode::toCodePoints(rest);
            spanish = spanish && r.size() == 1 && in(kSpanishLetters, r[0]);
        }
        if (spanish) out += unicode::fromCodePoints(kept);
    }
    return out;
}

// Reads left to right with up to two letters of lookahead; consumed says how many letters a case
// used up. i, u and ü come out as glides for now, because syllabify has to see their neighbours to
// tell whether they are vowels. A written accent settles that at once and marks the segment for
// stress.
std::vector<Segment> segment(std::u32string_view letters) {
    using enum SegmentKind;
    std::vector<Segment> out;
    const std::size_t n = letters.size();
    for (std::size_t i = 0; i < n;) {
        const char32_t c = letters[i];
        const char32_t next = i + 1 < n ? letters[i + 1] : U'\0';
        const char32_t afterNext = i + 2 < n ? letters[i + 2] : U'\0';
        const bool last = i + 1 == n;
        const bool frontVowelNext = next && in(U"eiéí", next);
        std::size_t consumed = 1;
        switch (c) {
            case U'a':
            case U'e':
            case U'o':
            case U'á':
            case U'é':
            case U'ó':
                out.push_back({utf8(stripAccent(c)), vowel, c == U'á' || c == U'é' || c == U'ó'});
                break;
            case U'í':
            case U'ú':
                out.push_back({utf8(stripAccent(c)), vowel, true});
                break;
            case U'i':
            case U'u':
            case U'ü':
                out.push_back({utf8(stripAccent(c)), glide, false});
                break;
            case U'y':
                if (next && in(kVowelLetters, next)) {
                    out.push_back({"ʝ", consonant, false});
                } else if (last && !out.empty() && out.back().phone == "u") {
                    // In "muy" the u becomes the vowel and y closes the syllable as a consonant,
                    // so the "ui" diphthong is not looked up.
                    out.back().kind = vowel;
                    out.push_back({"j", consonant, false});
                } else {
                    out.push_back({"i", glide, false});
                }
                break;
            case U'c':
                if (next == U'h') {
                    out.push_back({"ʧ", consonant, false});
                    consumed = 2;
                } else {
                    out.push_back({frontVowelNext ? "θ" : "k", consonant, false});
                }
                break;
            case U'q':
                out.push_back({"k", consonant, false});
                // The u after q is silent, so "que" gives k and e.
                if (next == U'u') consumed = 2;
                break;
            case U'g':
                if (last && !out.empty() && out.back().phone == "n") {
                    // A final "ng" is one sound: the n already written turns into ŋ and the g adds
                    // no segment.
                    out.back().phone = "ŋ";
                } else if (frontVowelNext) {
                    out.push_back({"x", consonant, false});
                } else if (next == U'u' && afterNext && in(U"eiéí", afterNext)) {
                    // The u of "gue" and "gui" is silent. With ü, as in "pingüino", this branch
                    // does not match and the u gets a segment of its own.
                    out.push_back({"ɡ", consonant, false});
                    consumed = 2;
                } else {
                    out.push_back({"ɡ", consonant, false});
                }
                break;
            case U'j':
                out.push_back({"x", consonant, false});
                break;
            case U'h':
                // An inner h is silent, but its empty consonant keeps the vowels around it in
                // separate syllables, as in "prohibir". At either end of the word there is nothing
                // to separate.
                if (i != 0 && !last) out.push_back({"", consonant, false});
                break;
            case U'l':
                if (next == U'l') {
                    out.push_back({"ʎ", consonant, false});
                    consumed = 2;
                } else {
                    out.push_back({"l", consonant, false});
                }
                break;
            case U'r':
                if (next == U'r') {
                    out.push_back({"r", consonant, false});
                    consumed = 2;
                } else if (i == 0 || (!out.empty() && (out.back().phone == "n" || out.back().phone == "l" ||
                                                       out.back().phone == "s"))) {
                    // A single r is rolled at the start of a word and after n, l or s, as in
                    // "honra".
                    out.push_back({"r", consonant, false});
                } else {
                    out.push_back({"ɾ", consonant, false});
                }
                break;
            case U'ñ':
                out.push_back({"ɲ", consonant, false});
                break;
            case U'v':
                out.push_back({"b", consonant, false});
                break;
            case U'z':
                out.push_back({"θ", consonant, false});
                break;
            case U'x':
                // Two segments, so that a syllable break can fall between them: "taxi" divides
                // into "tak" and "si".
                out.push_back({"k", consonant, false});
                out.push_back({"s", consonant, false});
                break;
            default:
                out.push_back({utf8(c), consonant, false});
                break;
        }
        i += consumed;
    }
    return out;
}

// Settles which glides are really vowels, writing that into segments, then cuts the word into
// syllables made of indices into the same list. The caller must read phones and kinds from that
// list afterwards. Gives nullopt when there is no nucleus, as in "pst".
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments) {
    using enum SegmentKind;
    const std::size_t n = segments.size();
    if (n == 0) return std::nullopt;
    const auto kind = [&](std::size_t i) { return segments[i].kind; };

    // A leading glide with no vowel after it has to be the vowel itself: the i of "isla" changes,
    // the i of "hielo" stays a glide.
    if (kind(0) == glide && (n == 1 || kind(1) == consonant)) segments[0].kind = vowel;
    // A glide between two consonants, as in "mil", or at the end after one, as in "casi", is the
    // vowel of its syllable.
    for (std::size_t j = 1; j < n; ++j) {
        if (kind(j) != glide) continue;
        if ((j < n - 1 && kind(j - 1) == consonant && kind(j + 1) == consonant) ||
            (j == n - 1 && kind(j - 1) == consonant))
            segments[j].kind = vowel;
    }
    if (n > 1) {
        // After l or r the glide becomes a vowel if that consonant starts the word or follows
        // another: "cliente" divides as cli-en-te, while "familia" keeps its glide because a vowel
        // stands before the l. After a rolled r the position does not matter. Testing j == 1 first
        // keeps j - 2 from wrapping below zero.
        for (std::size_t j = 1; j + 1 < n; ++j) {
            const std::string& before = segments[j - 1].phone;
            if (kind(j) == glide && kind(j + 1) == vowel &&
                (before == "l" || before == "r" || before == "ɾ") &&
                (j == 1 || kind(j - 2) == consonant || before == "r"))
                segments[j].kind = vowel;
        }
        // Of two glides in a row the second becomes the vowel: "ciudad" gets "ju" and "cuidado"
        // gets "wi". Going left to right, a third glide then follows a vowel and stays as it is.
        for (std::size_t j = 1; j < n; ++j)
            if (kind(j - 1) == glide && kind(j) == glide) segments[j].kind = vowel;
    }

    // Nuclei: a vowel opens a new group when the group being built already holds one.
    std::vector<std::vector<int>> groups;
    bool building = false, hasVowel = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind(i) == consonant) {
            building = false;
            continue;
        }
        // "caos" gives {a} and {o}, and "bueno" keeps {u, e} together. A glide after a vowel stays
        // with that vowel, so "oia" gives {o, i} and {a}.
        if (!building || (kind(i) == vowel && hasVowel)) {
            groups.emplace_back();
            building = true;
            hasVowel = false;
        }
        groups.back().push_back(static_cast<int>(i));
        hasVowel = hasVowel || kind(i) == vowel;
    }
    if (groups.empty()) return std::nullopt;

    std::vector<Syllable> syllables;
    int cursor = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The consonants between this nucleus and the last one; none at all leaves coda and onset
        // empty. In "sombra" they are m, b, ɾ: "bɾ" is a cluster and opens the syllable, and m
        // closes the one before. In "instante" n, s, t end in no cluster, so t alone opens the
        // next.
        std::vector<int> between;
        for (int i = cursor; i < groups[g].front(); ++i) between.push_back(i);
        Syllable syllable;
        if (g == 0) {
            // Leading consonants have no earlier syllable to close, so they go to the first onset
            // whatever they are.
            syllable.onset = between;
        } else if (between.size() == 1) {
            syllable.onset = between;
        } else if (between.size() >= 2) {
            const std::size_t size = between.size();
            const std::string lastTwo = segments[static_cast<std::size_t>(between[size - 2])].phone +
                                        segments[static_cast<std::size_t>(between[size - 1])].phone;
            const std::size_t onsetSize = onsetClusters().contains(lastTwo) ? 2 : 1;
            syllable.onset.assign(between.end() - static_cast<std::ptrdiff_t>(onsetSize), between.end());
            syllables.back().coda.assign(between.begin(),
                                         between.end() - static_cast<std::ptrdiff_t>(onsetSize));
        }
        syllable.nucleus = groups[g];
        cursor = groups[g].back() + 1;
        syllables.push_back(std::move(syllable));
    }
    // groups is not empty here, so there is a last syllable to take the remaining consonants.
    for (int i = cursor; i < static_cast<int>(n); ++i) syllables.back().coda.push_back(i);
    return syllables;
}

// A written accent wins. Otherwise the spelling decides: a final vowel letter, n or s puts the
// stress on the last syllable but one, other endings on the last, so "casa" gives 0 and "reloj"
// gives 1. y is not in the set, so "estoy" is stressed at the end. Needs at least one syllable.
std::size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                             const std::vector<Syllable>& syllables) {
    for (std::size_t s = 0; s < syllables.size(); ++s)
        for (const int i : syllables[s].nucleus)
            if (segments[static_cast<std::size_t>(i)].accented) return s;
    if (syllables.size() == 1) return 0;
    const char32_t last = lastScalar(word);
    if (last && in(U"aeiouns", last)) return syllables.size() - 2;
    return syllables.size() - 1;
}

// Gives the sounds before and after the place of the stress mark. For "bueno" these are "w" and
// "e". For "buey" the closing "ei" is found in the diphthong table, which gives "w" and "A". A
// pair absent from the table is written out, its glide as j or w.
std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments) {
    const auto at = [&](std::size_t k) -> const Segment& {
        return segments[static_cast<std::size_t>(syllable.nucleus[k])];
    };
    const auto written = [&](std::size_t k) {
        const Segment& s = at(k);
        if (s.kind == SegmentKind::glide) return std::string(s.phone == "i" ? "j" : "w");
        return s.phone;
    };
    const std::size_t n = syllable.nucleus.size();
    if (n >= 2 && at(n - 1).kind == SegmentKind::glide && at(n - 2).kind == SegmentKind::vowel) {
        if (const auto found = fallingDiphthongs().find(at(n - 2).phone + at(n - 1).phone);
            found != fallingDiphthongs().end()) {
            std::string first;
            for (std::size_t k = 0; k + 2 < n; ++k) first += written(k);
            return {first, found->second};
        }
    }
    std::size_t split = n - 1;
    for (std::size_t k = 0; k < n; ++k) {
        if (at(k).kind == SegmentKind::vowel) {
            split = k;
            break;
        }
    }
    std::pair<std::string, std::string> parts;
    for (std::size_t k = 0; k < n; ++k) (k < split ? parts.first : parts.second) += written(k);
    return parts;
}

std::string phonemizeWord(std::string_view word, Stress stress) {
    std::string w = text::lowercased(text::composed(word));
    // Composed Spanish letters are one scalar each, so scalars count the characters.
    std::size_t scalarCount = 0;
    for (std::size_t index = 0; index < w.size(); ++scalarCount) unicode::nextCodePoint(w, index);
    // An adverb is its stem with a stressed "mente" after it. The endings come off in a loop, not
    // one call per ending: a word of many thousand "mente" would otherwise overflow the stack.
    std::size_t adverbEndings = 0;
    // The limit of 7 leaves a stem of at least two characters, so "mente" itself stays whole. The
    // ending is ASCII, so five characters are also five bytes. "rápidamente" becomes "rápida" plus
    // "mˈente", and both parts carry primary stress.
    while (stress == Stress::primary && scalarCount >= 7 && endsWith(w, "mente")) {
        w.resize(w.size() - 5);
        scalarCount -= 5;
        ++adverbEndings;
    }
    std::string endings;
    endings.reserve(adverbEndings * std::string_view("mˈente").size());
    for (std::size_t k = 0; k < adverbEndings; ++k) endings += "mˈente";

    std::vector<Segment> segments = segment(unicode::toCodePoints(foldForeign(w)));
    const std::optional<std::vector<Syllable>> syllables = syllabify(segments);
    // Without a nucleus a stress mark has no place, so the bare phones are returned. A word that
    // foldForeign empties also ends up here.
    if (!syllables) {
        std::string out;
        for (const Segment& s : segments) out += s.phone;
        return out + endings;
    }
    const std::size_t k = stressedSyllable(w, segments, *syllables);
    std::string out;
    for (std::size_t i = 0; i < syllables->size(); ++i) {
        const Syllable& syllable = (*syllables)[i];
        auto [first, second] = nucleus(syllable, segments);
        std::string mark;
        if (stress == Stress::primary) {
            if (i == k) {
                mark = "ˈ";
                // e opens to ɛ before an n that has another consonant after it: "cuento" has the
                // onset t there and changes, "bien" has nothing after its n and keeps e.
                const bool nextHasOnset = i + 1 < syllables->size() && !(*syllables)[i + 1].onset.empty();
                if (second == "e" && !syllable.coda.empty() &&
                    segments[static_cast<std::size_t>(syllable.coda.front())].phone == "n" &&
                    (syllable.coda.size() >= 2 || nextHasOnset))
                    second = "ɛ";
            } else if (i + 1 < k && i % 2 == 0) {
                // Even syllables get a secondary mark, but not the one right before the stress.
                // "comunidad" has k = 3, so syllable 0 is marked and syllable 2 is not:
                // "kˌomunidˈad".
                mark = "ˌ";
            }
        } else if (stress == Stress::secondary && i == k) {
            mark = "ˌ";
        }
        // The mark stands right before the vowel, after the onset and any glide, as in "bwˈeno".
        out += phones(segments, syllable.onset) + first + mark + second + phones(segments, syllable.coda);
    }
    return out + endings;
}

// --- Sound changes and assembly ---------------------------------------------------------------------

std::string applyAllophones(std::string_view input, std::optional<char32_t> previous, bool firstPhoneOnly) {
    const std::u32string s = unicode::toCodePoints(input);
    std::string out;
    out.reserve(input.size() + 4);
    bool treated = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t p = s[i];
        if (isStressMark(p) || (firstPhoneOnly && treated)) {
            unicode::appendUtf8(out, p);
            continue;
        }
        std::optional<char32_t> next;
        // Looks past stress marks, so a d before "ˈe" still finds its vowel. The search ends with
        // this word, so its last sound has no next.
        for (std::size_t j = i + 1; j < s.size() && !next; ++j)
            if (!isStressMark(s[j])) next = s[j];
        const bool afterPauseOrNasal = !previous || in(kNasals, *previous);
        // The d of "lado" softens to ð. A d or ɡ at the end of the word has no next and stays
        // hard.
        const bool softens = !afterPauseOrNasal && next && (in(kVocalic, *next) || in(U"ɾlwjr", *next));
        std::u32string written;
        switch (p) {
            case U'b':
                // b needs no vowel or liquid after it to soften, unlike d and ɡ; just a pause or
                // nasal before it, or a t after it, keeps it hard.
                written = afterPauseOrNasal || next == U't' ? U"b" : U"β";
                break;
            case U'd':
                written = softens ? U"ð" : U"d";
                break;
            case U'ɡ':
                written = softens ? U"ɣ" : U"ɡ";
                break;
            case U'n':
                written = next && in(U"bpf", *next) ? U"m" : next && in(U"ɡx", *next) ? U"ŋ" : U"n";
                break;
            case U'p':
                written = next == U't' ? U"pː" : U"p";
                break;
            default:
                written = std::u32string(1, p);
                break;
        }
        for (const char32_t c : written) unicode::appendUtf8(out, c);
        // Each case writes at least one scalar, so back() is valid.
        previous = written.back();
        treated = true;
    }
    return out;
}

std::string stripStress(std::string_view phones) {
    std::string out(phones);
    text::replaceAll(out, "ˈ", "");
    text::replaceAll(out, "ˌ", "");
    return out;
}

// Pieces normally leave a space behind them, and a mark that attaches left first takes that space
// back: "a", ",", "b" gives "a, b". An opening mark adds none, so the next word touches it.
std::string join(const std::vector<Piece>& pieces) {
    std::string out;
    for (const Piece& piece : pieces) {
        if (!piece.isWord && attachLeft().contains(piece.text)) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += piece.text + " ";
        } else if (!piece.isWord && attachRight().contains(piece.text)) {
            out += piece.text;
        } else {
            out += piece.text + " ";
        }
    }
    // Trims both ends, as the last piece may have left a space. Text with nothing but blanks gives
    // an empty string.
    const std::size_t begin = out.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return out.substr(begin, out.find_last_not_of(" \t") - begin + 1);
}

std::string phonemize(std::string_view input, const KokoroAneLexicon& lexicon) {
    std::string normalized = text::composed(input);
    // Guillemets come out as curly quotes, and an apostrophe becomes a break between two words.
    text::replaceAll(normalized, "«", "“");
    text::replaceAll(normalized, "»", "”");
    text::replaceAll(normalized, "'", " ");
    const std::vector<Token> tokens = tokenize(normalized);

    std::vector<Piece> pieces;
    pieces.reserve(tokens.size());
    // The last sound spoken, or empty at the start and after a pause mark. Marks outside that
    // table, such as "¿", leave it in place.
    std::optional<char32_t> previous;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (!token.isWord) {
            pieces.push_back({false, token.text});
            if (pauseMarks().contains(token.text)) previous.reset();
            continue;
        }
        const std::string word = text::lowercased(token.text);
        Stress stress = unstressedWords().contains(word)  ? Stress::none
                        : secondaryWords().contains(word) ? Stress::secondary
                                                          : Stress::primary;
        // The end of the text counts as a full stop, so a function word there gets primary stress.
        // The conditional yields a copy, and the const reference keeps it alive for the rest of
        // the loop body.
        const std::string& next = i + 1 < tokens.size() ? tokens[i + 1].text : std::string(".");
        if (stress != Stress::primary && pauseMarks().contains(next)) stress = Stress::primary;

        std::string phones;
        bool firstPhoneOnly = false;
        // Tests the token as written, since word has already lost its capitals.
        if (isAcronym(token.text)) {
            phones = spell(word);
        } else {
            std::optional<std::string> entry;
            // Words with reduced stress skip the lexicon, because phonemizeWord can leave out the
            // mark or write a secondary one. caseSensitive is asked first and wins over lower.
            if (stress == Stress::primary) {
                if (const auto found = lexicon.caseSensitive.find(word); found != lexicon.caseSensitive.end())
                    entry = found->second;
                else if (const auto lower = lexicon.lower.find(word); lower != lexicon.lower.end())
                    entry = lower->second;
            }
            firstPhoneOnly = entry.has_value();
            // Without a lexicon entry "y" is a bare "i" even before a pause, where phonemizeWord
            // would add a stress mark.
            phones = entry ? *entry : word == "y" ? "i" : phonemizeWord(word, stress);
        }
        const std::string w = applyAllophones(phones, previous, firstPhoneOnly);
        const std::string s = stripStress(w);

        // Assimilation of the previous word's last consonant to this word's first sound.
        if (previous && !pieces.empty() && pieces.back().isWord && !s.empty()) {
            // The word before is already stored, so its text is changed in place: the n of "un"
            // becomes m before "beso" and ŋ before "gato". n and d take one byte in UTF-8, so
            // replacing the last byte replaces the whole sound. A mark in between becomes the last
            // piece and blocks the change.
            std::string& t = pieces.back().text;
            const char32_t c = firstScalar(s);
            if (endsWith(t, "n") && (c == U'p' || c == U'b'))
                t.back() = 'm';
            else if (endsWith(t, "n") && (c == U'ɡ' || c == U'x'))
                t.replace(t.size() - 1, 1, "ŋ");
            else if (endsWith(t, "d") && in(U"aeiou", c))
                t.replace(t.size() - 1, 1, "ð");
        }
        pieces.push_back({true, w});
        // A word without sounds leaves previous alone, so the next word still adapts to the last
        // sound heard.
        if (!s.empty()) previous = lastScalar(s);
    }
    return join(pieces);
}

}  // namespace aurelon::SpanishG2P
