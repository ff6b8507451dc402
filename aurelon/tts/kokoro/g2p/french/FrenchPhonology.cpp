/*
 * Turns a French word into stressed Kokoro phonemes and supplies the liaison consonants between
 * words. wordToken splits off an elided prefix, chooses the stress and passes the rest to compound
 * or wordPhonemes, which get pronunciations from the caller's lookup. Plain-IPA answers go through
 * mapToEspeak, while mapped ones just have their stress marks kept or redone. Spellings are
 * compared exactly, so words have to arrive in lower case with a straight apostrophe. The tables
 * and patterns are built on first use and then only read, so threads can share them.
 */
#include "aurelon/tts/kokoro/g2p/french/FrenchPhonology.h"

#include <array>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "aurelon/tts/kokoro/g2p/KokoroAneG2PText.h"
#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::FrenchPhonology {

namespace unicode = platform::foundation::unicode;
using platform::foundation::Regex;

namespace {

constexpr char32_t kPrimary = U'\u02C8';
constexpr char32_t kSecondary = U'\u02CC';
// A nasal vowel is two code points, the base vowel and this combining tilde. Tests on the base
// letter therefore match nasal vowels too, and a nasal ending is recognized by a last code point
// equal to kTilde.
constexpr char32_t kTilde = U'\u0303';
constexpr char32_t kLength = U'\u02D0';

constexpr std::u32string_view kVowels = U"aeiouyøœɛɔɑəɜ";
// The glides j and w count as consonants here, for the syllable rules, although startsWithVowel
// lets them trigger liaison.
constexpr std::u32string_view kConsonants = U"bdfɡklmnpstvzʃʒʁjwɲŋ";
// Consonants that can follow another one in the same onset, so that the syllable before the pair
// stays open.
constexpr std::u32string_view kOnsetSeconds = U"ʁlj";

bool isVowel(char32_t c) {
    return kVowels.find(c) != std::u32string_view::npos;
}
bool isConsonant(char32_t c) {
    return kConsonants.find(c) != std::u32string_view::npos;
}
bool isOnsetSecond(char32_t c) {
    return kOnsetSeconds.find(c) != std::u32string_view::npos;
}
bool isStressMark(char32_t c) {
    return c == kPrimary || c == kSecondary;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The rules' patterns, compiled once; one that does not compile stays empty and its rule does nothing.
enum Pattern : std::size_t {
    spelledB,
    voicelessP,
    eBeforeDouble,
    oBeforeDouble,
    innerPalatal,
    finalPalatal,
    glideAfterCluster,
    longVowel,
    quietFinalS,
    tLiaisonEnding,
    kPatternCount,
};

// The order has to match Pattern, whose values index both this array and the compiled one. Some
// patterns run on the spelling (spelledB, the doubled letters, longVowel and the liaison endings),
// the others on phonemes.
constexpr std::array<std::string_view, kPatternCount> kPatternTexts{
    "b[tsc]",
    "p(?=[tsk])",
    "e(ll|ss|tt|nn|mm|rr)",
    "o(mm|nn|pp|ll|tt|rr|ff|cc)",
    "ɲ(?!$)",
    "(?<=[aeɛ])ɲ$",
    "(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])",
    "[ôû][^aeiouyéèêàâîôû]*e?s?$",
    "(is|us|és)$",
    "(ait|aient|eut|ont)$",
};

const std::array<std::optional<Regex>, kPatternCount>& compiled() {
    // Initialization of a local static is thread-safe and runs once. The try sits inside the loop
    // so that one bad pattern does not cost the others.
    static const auto regexes = [] {
        std::array<std::optional<Regex>, kPatternCount> out;
        for (std::size_t i = 0; i < kPatternCount; ++i) {
            try {
                out[i].emplace(kPatternTexts[i]);
            } catch (const std::exception&) {
                // Left empty: the rule is skipped.
            }
        }
        return out;
    }();
    return regexes;
}

const Regex* pattern(Pattern which) {
    const auto& regex = compiled()[which];
    // Null means the pattern did not compile. Otherwise the pointer leads into the static array
    // and stays valid.
    return regex ? &*regex : nullptr;
}

bool matches(Pattern which, std::string_view text) {
    const Regex* regex = pattern(which);
    return regex && regex->contains(text);
}

// Capture group 1 of every match, in order; matches whose group did not take part are left out.
std::vector<std::string> allMatches(std::string_view text, Pattern which) {
    std::vector<std::string> out;
    const Regex* regex = pattern(which);
    if (!regex) return out;
    for (const Regex::Match& match : regex->matches(text))
        if (match.ranges.size() > 1 && match.ranges[1]) out.push_back(match.str(1));
    return out;
}

std::string replaced(Pattern which, const std::string& text, std::string_view replacement) {
    const Regex* regex = pattern(which);
    if (!regex || !regex->contains(text)) return text;
    return regex->replaceAll(text, [&](const Regex::Match&) { return std::string(replacement); });
}

std::u32string scalars(std::string_view text) {
    return unicode::toCodePoints(text);
}
std::string utf8(std::u32string_view text) {
    return unicode::fromCodePoints(text);
}

// The characters (grapheme clusters) of a word, for the rules that count letters.
std::vector<std::string> letters(std::string_view word) {
    return kokoro_g2p::characters(word);
}

std::string withoutLastCharacter(std::string_view text) {
    // The bounds are byte offsets including the start and the end, so the last but one is where
    // the last cluster begins: "sis" has 0, 1, 2, 3 and is cut at 2. Empty text has no cluster to
    // cut and comes back as it is.
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(text);
    if (bounds.size() < 2) return std::string(text);
    return std::string(text.substr(0, bounds[bounds.size() - 2]));
}

// --- Tables ---------------------------------------------------------------------------------------

const std::unordered_map<std::string, std::string>& elisionPrefixes() {
    // Keyed by the spelling before the apostrophe. The values still pass through mapToEspeak,
    // which is why "pɥisk" may contain a ɥ.
    static const std::unordered_map<std::string, std::string> table{
        {"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"}, {"qu", "k"},
        {"l", "l"},        {"c", "s"},          {"d", "d"},          {"j", "ʒ"},         {"m", "m"},
        {"n", "n"},        {"s", "s"},          {"t", "t"},
    };
    return table;
}

const std::unordered_map<std::string, std::string>& reducedClitics() {
    // After a hyphen these lose their vowel: "est-ce" ends in a bare s.
    static const std::unordered_map<std::string, std::string> table{{"je", "ʒ"}, {"ce", "s"}};
    return table;
}

const std::unordered_set<std::string>& unstressedClitics() {
    // Used for the later parts of a hyphenated word, where "lui" is unstressed; as a word of its
    // own it is in secondaryWords.
    static const std::unordered_set<std::string> table{"il", "ils", "on", "vous", "nous", "tu",  "le",
                                                       "la", "les", "en", "y",    "lui",  "leur"};
    return table;
}

const std::unordered_set<std::string>& unstressedWords() {
    // Consulted for whole words and for the first part of a compound. The elided forms such as "l"
    // and "qu" are listed as words of their own.
    static const std::unordered_set<std::string> table{
        "de",     "les",   "la",    "et",    "le",    "des",    "à",      "un",     "est",    "du",
        "en",     "une",   "que",   "qui",   "a",     "il",     "pour",   "dans",   "plus",   "sur",
        "au",     "ce",    "ou",    "se",    "qu",    "leur",   "aux",    "par",    "comme",  "mais",
        "autres", "vous",  "ne",    "tout",  "y",     "ils",    "on",     "leurs",  "peu",    "tous",
        "son",    "elle",  "cette", "car",   "ces",   "sa",     "autre",  "elles",  "toute",  "ses",
        "chaque", "sans",  "sous",  "nous",  "entre", "très",   "nos",    "dont",   "où",     "vos",
        "tel",    "quand", "lors",  "vers",  "eu",    "toutes", "tels",   "près",   "non",    "celles",
        "furent", "me",    "ceux",  "notre", "quel",  "cet",    "telle",  "quelle", "je",     "ni",
        "mes",    "chez",  "ça",    "quant", "dès",   "votre",  "faut",   "sommes", "l",      "d",
        "j",      "m",     "n",     "s",     "t",     "c",      "jusqu",  "lorsqu", "puisqu", "te",
        "tu",     "mon",   "ma",    "ton",   "ta",    "pas",    "contre",
    };
    return table;
}

const std::unordered_set<std::string>& secondaryWords() {
    static const std::unordered_set<std::string> table{
        "avec",    "aussi",     "plusieurs", "cela",    "ainsi",     "beaucoup", "après",
        "plupart", "quelques",  "encore",    "soit",    "assez",     "parmi",    "toujours",
        "afin",    "presque",   "alors",     "avant",   "mieux",     "durant",   "tandis",
        "rien",    "depuis",    "comment",   "quelque", "néanmoins", "jamais",   "loin",
        "autour",  "toutefois", "lorsque",   "puisque", "lui",
    };
    return table;
}

const std::unordered_set<std::string>& pauseMarks() {
    static const std::unordered_set<std::string> table{",", ".", "!", "?", ";", ":", "—", "…",
                                                       "(", ")", "«", "»", "“", "”", "\""};
    return table;
}

const std::unordered_set<std::string>& nasalLiaisonWords() {
    static const std::unordered_set<std::string> table{
        "en", "on", "un", "bien", "son", "mon", "ton", "aucun", "rien", "bon", "certain", "plein", "lun"};
    return table;
}

const std::unordered_set<std::string>& tLiaisonWords() {
    static const std::unordered_set<std::string> table{
        "tout", "sont",  "ont",    "fait",  "peut",  "doit",    "vont",   "font",
        "dont", "quand", "grand",  "petit", "avant", "pendant", "devant", "était",
        "est",  "soit",  "furent", "sept",  "huit",  "vingt",   "fort",   "trop",
    };
    return table;
}

const std::unordered_set<std::string>& sLiaisonWords() {
    // Checked before the quietFinalS pattern, which would otherwise silence "vous", "mais" or
    // "depuis" through their endings.
    static const std::unordered_set<std::string> table{
        "plus",  "nous", "vous",   "sous",  "dans",     "pas",   "mais", "très", "jamais", "trois",
        "moins", "puis", "depuis", "alors", "toujours", "après", "dès",  "chez", "assez",
    };
    return table;
}

const std::unordered_set<std::string>& voicedFinalS() {
    static const std::unordered_set<std::string> table{"six", "dix"};
    return table;
}

}  // namespace

// --- Stress -----------------------------------------------------------------------------------------

int lastVowelIndex(std::u32string_view text) {
    // Finds the vowel that takes the stress, as a code point index. A final schwa gives way to the
    // vowel before it: in "tablə" the result is 1, the a. In "kə" there is no other vowel, so the
    // schwa at 1 is returned. Without a vowel the result is -1.
    for (std::size_t i = text.size(); i-- > 0;) {
        if (!isVowel(text[i])) continue;
        if (text[i] != U'ə') return static_cast<int>(i);
        for (std::size_t j = i; j-- > 0;)
            if (isVowel(text[j])) return static_cast<int>(j);
        return static_cast<int>(i);
    }
    return -1;
}

std::string addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    // The index counts code points, so the mark is inserted in the decoded text. It goes directly
    // before the vowel, not before the syllable: "ami" becomes "amˈi". Marks already present are
    // left in, so a caller that wants a single mark strips them first.
    std::u32string text = scalars(phonemes);
    const int index = lastVowelIndex(text);
    if (index < 0) return std::string(phonemes);
    text.insert(text.begin() + index, stress == Stress::primary ? kPrimary : kSecondary);
    return utf8(text);
}

std::string stripStress(std::string_view phonemes) {
    std::string out(phonemes);
    kokoro_g2p::replaceAll(out, "ˈ", "");
    kokoro_g2p::replaceAll(out, "ˌ", "");
    return out;
}

bool startsWithVowel(std::string_view phonemes) {
    // The first code point that is not a stress mark decides. Empty phonemes give false, so a
    // silent word causes no liaison.
    for (std::size_t index = 0; index < phonemes.size();) {
        const char32_t c = unicode::nextCodePoint(phonemes, index);
        if (isStressMark(c)) continue;
        return isVowel(c) || c == U'j' || c == U'w';
    }
    return false;
}

// --- Letter-to-sound adjustments ----------------------------------------------------------------------

std::string mapToEspeak(std::string_view phonemes, std::string_view word) {
    // 1. Plain-IPA spellings of the lexicon's symbols.
    std::string p(phonemes);
    // These come first because the later steps know only the mapped symbols; an ASCII g, for
    // example, is not in kConsonants. The h-aspiré mark ʼ is lost here, so a caller has to read it
    // beforehand.
    kokoro_g2p::replaceAll(p, "g", "ɡ");
    kokoro_g2p::replaceAll(p, "ɥ", "y");
    kokoro_g2p::replaceAll(p, "ʼ", "");
    kokoro_g2p::replaceAll(p, "‿", "");

    // 2. A spelled b before a voiceless consonant keeps its b.
    if (matches(spelledB, word)) {
        // The lookahead leaves the following consonant out of the match, so a single byte is
        // replaced: for "absent", "apsɑ̃" becomes "absɑ̃". Only the first match changes.
        if (const Regex* regex = pattern(voicelessP))
            if (const auto match = regex->firstMatch(p)) p.replace(match->range().location, 1, "b");
    }

    // 3. The schwa of a first syllable spelled consonant + e before a single consonant.
    const std::vector<std::string> w = letters(word);
    // Steps 3 to 6 edit this code point copy, and p is out of date until it is written back after
    // step 6.
    std::u32string s = scalars(p);
    // Only one-byte letters can match, so an accented letter is in neither set.
    const auto oneOf = [](const std::string& letter, std::string_view set) {
        return letter.size() == 1 && set.find(letter[0]) != std::string_view::npos;
    };
    // For "petit" the phonemes "pti" start with two consonants and the spelling has e before a
    // single t, so they become "pəti". A doubled letter after the e blocks this, and the size test
    // protects the read of w[3].
    if (s.size() >= 2 && w.size() >= 3 && w[1] == "e" && !oneOf(w[0], "aeiouy") &&
        !oneOf(w[2], "aeiouysxz") && (w.size() == 3 || w[2] != w[3]) && isConsonant(s[0]) &&
        isConsonant(s[1]) && !isOnsetSecond(s[1]))
        s.insert(s.begin() + 1, U'ə');

    // 4. e before a doubled consonant is open.
    for (const std::string& capture : allMatches(word, eBeforeDouble)) {
        // The doubled letter gives its phoneme directly, except that rr sounds ʁ: for "terre",
        // "teʁ" becomes "tɛʁ". A second identical capture finds the next closed e, since the first
        // has already turned into ɛ.
        const char32_t consonant = capture == "rr" ? U'ʁ' : static_cast<char32_t>(capture[0]);
        const std::u32string closed{U'e', consonant};
        if (const std::size_t at = s.find(closed); at != std::u32string::npos) s[at] = U'ɛ';
    }

    // 5. Mid vowels: closed in open syllables before the stressed one.
    const int stressed = lastVowelIndex(s);
    const bool doubledAfterO = matches(oBeforeDouble, word);
    const bool spelledOe = contains(word, "œ");
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The tilde is a separate code point, and without this test the base of œ̃ or ɔ̃ would be
        // rewritten.
        const bool nasal = i + 1 < s.size() && s[i + 1] == kTilde;
        const auto index = static_cast<int>(i);
        if (s[i] == U'œ' && !nasal) {
            // Before the stressed vowel œ always closes. From there on it closes only before v, p,
            // t or b, and only if the word is not spelled with œ: "nœv" for "neuve" becomes "nøv".
            if (index < stressed) {
                s[i] = U'ø';
            } else if (i + 1 < s.size() &&
                       std::u32string_view(U"vptb").find(s[i + 1]) != std::u32string_view::npos &&
                       !spelledOe) {
                s[i] = U'ø';
            }
        } else if (s[i] == U'ɔ' && !nasal && index < stressed) {
            // Two consonants close the syllable unless the second is ʁ, l or j: "sɔlda" keeps its
            // ɔ, while "lɔkal" becomes "lokal". A doubled consonant after an o anywhere in the
            // spelling keeps every ɔ of the word.
            const bool closedSyllable = i + 2 < s.size() && isConsonant(s[i + 1]) && isConsonant(s[i + 2]) &&
                                        !isOnsetSecond(s[i + 2]);
            if (!closedSyllable && !doubledAfterO) s[i] = U'o';
        }
    }

    // 6. A schwa between single consonants is not spoken.
    if (s.size() >= 5) {
        // The bounds keep i - 2 and i + 2 inside the text, and the size is read again after an
        // erase. In "samədi" the ə at 3 has a, m before it and d, i after it, so the result is
        // "samdi". The erase moves a consonant into position i, so the ++i passes over no schwa.
        for (std::size_t i = 2; i + 3 <= s.size(); ++i) {
            if (s[i] == U'ə' && isConsonant(s[i - 1]) && isVowel(s[i - 2]) && isConsonant(s[i + 1]) &&
                isVowel(s[i + 2]))
                s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // The patterns of steps 7 to 9 work on UTF-8. In step 9, "uvʁije" becomes "uvʁie".
    p = utf8(s);

    // 7 and 8. ɲ is written nj except at the end after a vowel other than a, e, ɛ.
    p = replaced(innerPalatal, p, "nj");
    // Only a final ɲ is left by now: "taɲ" becomes "tanj", while "viɲ" stays.
    p = replaced(finalPalatal, p, "nj");
    // 9. "ij" after an obstruent and l or ʁ, before a vowel, is a plain i.
    p = replaced(glideAfterCluster, p, "i");

    // 10. Long ô and û in a last syllable.
    if (matches(longVowel, word)) {
        // Decoded again, because steps 7 to 9 changed p and not s.
        s = scalars(p);
        const int at = lastVowelIndex(s);
        // The spelling alone is not enough: "kot" for "côte" becomes "koːt", but the u of "goût"
        // gets no mark.
        if (at >= 0 && (s[static_cast<std::size_t>(at)] == U'o' || s[static_cast<std::size_t>(at)] == U'y')) {
            s.insert(s.begin() + at + 1, kLength);
            p = utf8(s);
        }
    }
    return p;
}

// --- Liaison ----------------------------------------------------------------------------------------

std::string applyLiaison(std::string_view word, std::string_view phonemes) {
    // Adds or changes the final consonant as if a vowel followed; whether one does is for the
    // caller to check first. The apostrophe is removed because the tables hold spellings without
    // it.
    std::string w(word);
    kokoro_g2p::replaceAll(w, "'", "");
    std::optional<char32_t> last;
    for (std::size_t index = 0; index < phonemes.size();) {
        const char32_t c = unicode::nextCodePoint(phonemes, index);
        // Stress marks are skipped, so last is a sound, or the tilde if the word ends in a nasal
        // vowel.
        if (!isStressMark(c)) last = c;
    }
    const std::string out(phonemes);
    if (w.empty() || !last) return out;
    // An ASCII last byte is a whole last character (a combining mark would follow it).
    const std::string lastLetter =
        static_cast<unsigned char>(w.back()) < 0x80 ? std::string(1, w.back()) : letters(w).back();
    const char32_t L = *last;

    if (lastLetter == "s" || lastLetter == "x" || lastLetter == "z") {
        // A word that already ends in a spoken s or z gets no second one, with two exceptions:
        // "six" turns "sis" into "siz", and a spelling in -es adds z, so "klas" for "classes"
        // becomes "klasz".
        if (L == U'z' || L == U's') {
            if (voicedFinalS().contains(w)) return withoutLastCharacter(out) + "z";
            if (endsWith(w, "es")) return out + "z";
            return out;
        }
        if (sLiaisonWords().contains(w)) return out + "z";
        if (matches(quietFinalS, w)) return out;
        return out + "z";
    }
    // The tilde test restricts this to words whose n is not spoken by itself: "ɔ̃" becomes "ɔ̃n".
    if (lastLetter == "n") return nasalLiaisonWords().contains(w) && L == kTilde ? out + "n" : out;
    if (lastLetter == "t" || lastLetter == "d") {
        // A consonant at the end tells a silent -ent from a nasal one: "paʁl" for "parlent" gets a
        // t, whereas "vɑ̃" for "vent" ends in the tilde and goes on to the tests below.
        if (endsWith(w, "ent") && isConsonant(L)) return out + "t";
        if (L == U't' || L == U'd') return out;
        // A final d links as t as well: "ɡʁɑ̃" for "grand" becomes "ɡʁɑ̃t".
        if (tLiaisonWords().contains(w) || matches(tLiaisonEnding, w)) return out + "t";
        return out;
    }
    if (lastLetter == "f") return w == "neuf" && L == U'f' ? withoutLastCharacter(out) + "v" : out;
    if (lastLetter == "p") return (w == "trop" || w == "beaucoup") && L != U'p' ? out + "p" : out;
    return out;
}

// --- Words ------------------------------------------------------------------------------------------

std::pair<std::string, bool> wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup) {
    // The result is the phonemes and whether the word begins with an h aspiré. An unknown word
    // without hyphen or apostrophe gives empty phonemes, that is, silence.
    const std::optional<Pronunciation> found = lookup(word);
    if (!found) {
        if (!contains(word, "-") && !contains(word, "'")) return {"", false};
        std::string joined;
        std::size_t start = 0;
        // The position past the end acts as a separator and flushes the last piece; empty pieces
        // are skipped.
        for (std::size_t i = 0; i <= word.size(); ++i) {
            if (i < word.size() && word[i] != '-' && word[i] != '\'') continue;
            // The pieces are left unstressed so that the joined word gets one mark: "oʒuʁd" and
            // "yi" become "oʒuʁdyˈi". They hold no separator, so the recursion ends after this
            // level.
            if (i > start) joined += wordPhonemes(word.substr(start, i - start), Stress::none, lookup).first;
            start = i + 1;
        }
        return {addStress(joined, stress), false};
    }
    if (found->kind == Pronunciation::Kind::unmapped) {
        // Read from the raw phonemes, because mapToEspeak removes the ʼ.
        const bool hAspire = found->phonemes.rfind("ʼ", 0) == 0;
        return {addStress(mapToEspeak(found->phonemes, word), stress), hAspire};
    }
    // An entry with its own primary mark keeps its marks when primary stress is asked for: "après"
    // stays "ˌapʁˈɛ". For any other stress they are stripped first, giving "apʁˌɛ" for secondary.
    if (stress == Stress::primary && contains(found->phonemes, "ˈ")) return {found->phonemes, found->hAspire};
    return {addStress(stripStress(found->phonemes), stress), found->hAspire};
}

namespace {

std::vector<std::string> hyphenParts(const std::string& word) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= word.size(); ++i) {
        if (i < word.size() && word[i] != '-') continue;
        // Empty parts are dropped, so a word of hyphens alone gives an empty list.
        if (i > start) parts.push_back(word.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

std::pair<std::string, bool> compound(const std::string& word, const Lookup& lookup) {
    const std::vector<std::string> parts = hyphenParts(word);
    // Runs parallel to parts: each branch below adds exactly one result, because the liaison loop
    // pairs the spelling of a part with its phonemes by index.
    std::vector<std::pair<std::string, bool>> converted;
    converted.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (i == 0) {
            converted.push_back(wordPhonemes(
                part, unstressedWords().contains(part) ? Stress::none : Stress::primary, lookup));
        } else if (part == "t") {
            // The linking t of "a-t-il" is taken as it stands, without a lookup.
            converted.emplace_back("t", false);
        } else if (const auto reduced = reducedClitics().find(part); reduced != reducedClitics().end()) {
            converted.emplace_back(reduced->second, false);
        } else if (unstressedClitics().contains(part)) {
            converted.push_back(wordPhonemes(part, Stress::none, lookup));
        } else if (part == "moi" || part == "toi") {
            converted.push_back(wordPhonemes(part, Stress::secondary, lookup));
        } else {
            converted.push_back(wordPhonemes(part, Stress::primary, lookup));
        }
    }
    std::string joined;
    for (std::size_t j = 0; j < converted.size(); ++j) {
        // A part is linked if the next one starts with a vowel sound and has no h aspiré. The last
        // part is left alone, as its liaison depends on the following word.
        const bool linked =
            j + 1 < converted.size() && !converted[j + 1].second && startsWithVowel(converted[j + 1].first);
        joined += linked ? applyLiaison(parts[j], converted[j].first) : converted[j].first;
    }
    // Liaison from the word before meets the first part, so that part's h aspiré stands for the
    // whole compound.
    return {joined, !converted.empty() && converted.front().second};
}

}  // namespace

WordResult wordToken(const std::string& word, bool endedWithApostrophe, std::string_view nextToken,
                     const EntryTest& isLexiconEntry, const Lookup& lookup) {
    // 1. Elision.
    std::string u = word;
    std::string prefix;
    const std::size_t apostrophe = u.find('\'');
    // The token is an elided form on its own, so nothing is left to look up and the result is just
    // the prefix.
    if (endedWithApostrophe && elisionPrefixes().contains(u)) {
        prefix = elisionPrefixes().at(u);
        u.clear();
    } else if (apostrophe != std::string::npos && !isLexiconEntry(u)) {
        if (const auto found = elisionPrefixes().find(u.substr(0, apostrophe));
            found != elisionPrefixes().end()) {
            prefix = found->second;
            u = u.substr(apostrophe + 1);
        }
    }

    // 2. The word that carries the stress.
    std::string stressWord = u;
    // An entry kept whole still takes its stress class from the word after the elision: "l'homme"
    // is judged as "homme".
    if (const std::size_t at = u.find('\'');
        at != std::string::npos && elisionPrefixes().contains(u.substr(0, at)))
        stressWord = u.substr(at + 1);

    // 3. Stress class; the last word before a pause is always stressed.
    Stress stress = unstressedWords().contains(stressWord)  ? Stress::none
                    : secondaryWords().contains(stressWord) ? Stress::secondary
                                                            : Stress::primary;
    // This is why "les" is "lˈe" before a comma but has no mark in "les amis".
    if (stress != Stress::primary && pauseMarks().contains(std::string(nextToken))) stress = Stress::primary;

    // 4. Phonemes.
    std::pair<std::string, bool> result;
    // A hyphenated word with primary stress is looked up part by part, not as a whole.
    if (contains(u, "-") && stress == Stress::primary)
        result = compound(u, lookup);
    else if (!u.empty())
        result = wordPhonemes(u, stress, lookup);

    // 5. The elided prefix goes before them.
    if (!prefix.empty()) result.first = mapToEspeak(prefix, "") + result.first;
    return {std::move(result.first), std::move(stressWord), result.second};
}

std::vector<std::pair<std::string, bool>> patterns() {
    // Pairs each pattern's text with whether it compiled, since a rule whose pattern failed is
    // otherwise skipped without any sign.
    std::vector<std::pair<std::string, bool>> out;
    for (std::size_t i = 0; i < kPatternCount; ++i)
        out.emplace_back(std::string(kPatternTexts[i]), compiled()[i].has_value());
    return out;
}

}  // namespace aurelon::FrenchPhonology
