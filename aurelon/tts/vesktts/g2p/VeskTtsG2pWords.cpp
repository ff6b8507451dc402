// Words: finding a word in the lexicon, and pronouncing one it lacks from a known base (possessive or
// plural), from its camel-case parts, or letter by letter.
#include <algorithm>

#include "aurelon/tts/vesktts/g2p/VeskTtsCharacters.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2pTables.h"

namespace aurelon {

namespace {

using namespace vesktts;

// Compares whole characters as byte strings, so a phonetic symbol of several bytes matches only
// when all its bytes do.
template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// More than one character, and the same when upper-cased ("NASA", "DON'T", "R2").
bool isCapitalised(std::string_view word) {
    // Text without any cased letter also passes, since upper-casing leaves "42" as it is.
    return characterCount(word) > 1 && word == uppercased(word);
}

}  // namespace

// The exact spelling goes first so that a capitalised row, such as "Reading", wins over a
// lower-case one. The returned row views the tables' text, not `straight`, so it stays valid after
// this returns.
std::optional<VeskTtsG2p::Row> VeskTtsG2p::lookup(std::string_view word) const {
    const std::string straight = straightApostrophes(word);
    if (auto found = entry(straight)) return found;
    return entry(lowercased(straight));
}

// The first rule that fits wins: a known base plus an s ending, letter names for an all-capital
// word, camel-case parts, then letter names for whatever remains.
std::string VeskTtsG2p::oovPron(std::string_view word) const {
    const std::string w = straightApostrophes(lowercased(word));
    // The two-character endings come before the plain "s": "dog's" must lose both characters to
    // reach "dog", and "cats'" likewise leads to "cat".
    for (std::string_view ending : {std::string_view("'s"), std::string_view("s'")}) {
        if (endsWith(w, ending)) {
            if (const auto row = lookup(std::string_view(w).substr(0, w.size() - ending.size()))) {
                return suffixS(row->mid);
            }
        }
    }
    if (endsWith(w, "s")) {
        if (const auto row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    }
    // Uses `word` rather than `w`, which has already lost its case. As the endings were tried
    // first, "NASAS" takes the row of "nasa" when there is one.
    if (isCapitalised(word) && word.find('\'') == std::string_view::npos) return spellLetters(word);
    const std::vector<std::string> parts = camelParts(word);
    // This check also ends the recursion below. A single part would be the word itself, while two
    // or more parts are each shorter than it.
    if (parts.size() < 2) return spellLetters(word);
    std::string pronunciation;
    for (const std::string& part : parts) {
        // Compares addresses, so a repeated part, as in "GoGo", still gets its space.
        if (&part != &parts.front()) pronunciation += ' ';
        // A lone letter takes its letter name even when the lexicon has a row for it: "iPhone"
        // splits into "i" and "Phone", and the "i" is spoken as a letter.
        if (characterCount(part) == 1 && isLetterCharacter(part)) {
            const auto name = tables_->letters.find(lowercased(part));
            pronunciation += letterNameWithStress(name == tables_->letters.end() ? "" : name->second, "ˈ");
        } else if (const auto row = lookup(part)) {
            pronunciation += row->mid;
        } else {
            pronunciation += oovPron(part);
        }
    }
    return pronunciation;
}

// Joins the letter names without spaces, with secondary stress on each but the last, which gets
// the primary one: "blorp" gives bˌiː ˌɛl ˌoʊ ˌɑːɹ pˈiː run together. Characters that are not
// letters are dropped, so a word without letters gives an empty string.
std::string VeskTtsG2p::spellLetters(std::string_view word) const {
    const std::string lower = lowercased(word);
    const std::vector<std::size_t> bounds = characterBoundaries(lower);
    // These views point into `lower`, which must stay unchanged while they are in use.
    std::vector<std::string_view> letters;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character =
            std::string_view(lower).substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (isLetterCharacter(character)) letters.push_back(character);
    }
    std::string spelled;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const auto name = tables_->letters.find(letters[i]);
        spelled += letterNameWithStress(name == tables_->letters.end() ? "" : name->second,
                                        i + 1 == letters.size() ? "ˈ" : "ˌ");
    }
    return spelled;
}

// Removes the stress marks a name already has and puts `mark` before its first vowel, or at the
// front when it has none: bˈiː with "ˌ" becomes bˌiː.
std::string VeskTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::string bare;
    const std::vector<std::size_t> bounds = characterBoundaries(name);
    std::optional<std::size_t> firstVowel;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = name.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (isIn(stressMarks, character)) continue;
        // The offset is taken in `bare`, not in `name`, because each mark skipped shifts the
        // positions, and before the vowel itself is appended.
        if (!firstVowel && isIn(vowelScalars, character)) firstVowel = bare.size();
        bare += character;
    }
    return bare.insert(firstVowel.value_or(0), mark);
}

// Only the last character decides, and the sibilant test goes first, so a sound in both sets takes
// "ɪz". An empty pronunciation stays empty instead of becoming a lone "z".
std::string VeskTtsG2p::suffixS(std::string_view pron) {
    if (pron.empty()) return std::string(pron);
    const std::string_view last = lastCharacter(pron);
    std::string out(pron);
    if (isIn(sibilant, last)) return out + "ɪz";
    if (isIn(voiceless, last)) return out + "s";
    return out + "z";
}

std::vector<std::string> VeskTtsG2p::camelParts(std::string_view word) {
    const std::vector<std::size_t> bounds = characterBoundaries(word);
    // Relies on `bounds` holding one entry more than there are characters, even for an empty word;
    // with no entry at all the subtraction would wrap around.
    const std::size_t count = bounds.size() - 1;
    const auto character = [&](std::size_t i) { return word.substr(bounds[i], bounds[i + 1] - bounds[i]); };
    const auto piece = [&](std::size_t from, std::size_t to) {
        return std::string(word.substr(bounds[from], bounds[to] - bounds[from]));
    };
    const auto continuesLower = [&](std::size_t i) {
        return i < count && (isLowercaseCharacter(character(i)) || character(i) == "'");
    };
    std::vector<std::string> parts;
    std::optional<std::size_t> currentStart;  // the current part, from this character up to i
    std::size_t i = 0;
    while (i < count) {
        if (isUppercaseCharacter(character(i))) {
            std::size_t runEnd = i;
            while (runEnd < count && isUppercaseCharacter(character(runEnd))) ++runEnd;
            if (continuesLower(runEnd)) {
                // The run's last capital begins the next word: "XMLParser" is XML and Parser.
                if (runEnd - 1 > i) parts.push_back(piece(i, runEnd - 1));
                // In "XMLParser" the run covers characters 0 to 3, so "XML" is stored and
                // `currentStart` becomes 3. The loop goes on at 4, and the branch below stores 3
                // to 9 as "Parser".
                currentStart = runEnd - 1;
            } else {
                parts.push_back(piece(i, runEnd));
            }
            i = runEnd;
        } else {
            const std::size_t start = currentStart.value_or(i);
            // The first character is taken whatever it is, which keeps the loop moving. A digit
            // can thus open a part: "2nd" stays whole, but "12" gives "1" and "2".
            ++i;
            while (continuesLower(i)) ++i;
            parts.push_back(piece(start, i));
            currentStart.reset();
        }
    }
    if (currentStart) parts.push_back(piece(*currentStart, count));
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return parts;
}

// Skips leading stress marks, so ˈʌp gives ʌ. The result is empty when the text is empty or holds
// nothing but marks.
std::optional<std::string> VeskTtsG2p::firstPhone(std::string_view pron) {
    std::size_t at = 0;
    while (at < pron.size()) {
        const std::string_view character = firstCharacter(pron.substr(at));
        if (!isIn(stressMarks, character)) return std::string(character);
        // Advances by the character's length in bytes, since a stress mark takes more than one.
        at += character.size();
    }
    return std::nullopt;
}

}  // namespace aurelon
