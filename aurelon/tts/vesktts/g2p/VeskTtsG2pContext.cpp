// Choice in context: which of a word's lexicon forms a clause asks for. Items are grouped into units
// (phrases or single items), read forwards for word-class windows and pauses, then chosen backwards so
// each choice sees what was already chosen for what follows.
#include <algorithm>

#include "aurelon/tts/vesktts/g2p/VeskTtsCharacters.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2pTables.h"

namespace aurelon {

using namespace vesktts;

namespace {

// The backward pass in phonemizeClause looks for this mark alone, so a pronunciation with only a
// secondary "ˌ" does not count as stressed.
constexpr std::string_view kPrimaryStress = "ˈ";

// The size test has to come first: without it the subtraction would wrap for a text shorter than
// the ending, and substr would throw.
bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The whole phone must equal an entry of the vowel list. No phone, as after the last unit of a
// clause, counts as not a vowel.
bool isVowel(std::optional<std::string_view> phone) {
    return phone && std::find(VeskTtsG2p::vowelScalars.begin(), VeskTtsG2p::vowelScalars.end(), *phone) !=
                        VeskTtsG2p::vowelScalars.end();
}

// True for an empty word, since there is nothing to reject; chooseWord rules that out by asking
// for more than one character first.
bool isLettersOnly(std::string_view word) {
    const std::vector<std::size_t> bounds = characterBoundaries(word);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (!isLetterCharacter(word.substr(bounds[i], bounds[i + 1] - bounds[i]))) return false;
    }
    return true;
}

std::string withoutLastCharacter(std::string_view text) {
    return std::string(text.substr(0, text.size() - lastCharacter(text).size()));
}

// The unstressed form, linked to a following vowel the way the word's own vowel form links.
std::string linkedUnstressed(const VeskTtsG2p::Row& row, std::optional<std::string_view> nextFirstPhone) {
    // The row must have an unstr form; chooseWord tests this before it calls.
    const std::string_view unstr = *row.unstr;
    if (!row.vowel || !isVowel(nextFirstPhone) || row.mid.empty()) return std::string(unstr);
    const std::string_view c = lastCharacter(row.mid);
    const bool unstrEndsWithC = !unstr.empty() && lastCharacter(unstr) == c;
    // The vowel form adds a linking "ɹ", so the unstressed form gets one too if it ends like mid.
    // With mid "fˈɔː", vowel "fˈɔːɹ" and unstr "fɔː", the result is "fɔːɹ".
    if (*row.vowel == std::string(row.mid) + "ɹ" && unstrEndsWithC) return std::string(unstr) + "ɹ";
    // The vowel form turns the last sound of mid into a flap. With mid "ˈæt", vowel "ˈæɾ" and
    // unstr "ət", the result is "əɾ"; an unstr that ends in another sound stays as it is.
    if (*row.vowel == withoutLastCharacter(row.mid) + "ɾ") {
        return unstrEndsWithC ? withoutLastCharacter(unstr) + "ɾ" : std::string(unstr);
    }
    return std::string(unstr);
}

enum class UnitKind { phrase, word, hyph, literal };

// A run of items chosen as one, from start up to but not including start + length. The units
// follow each other without gaps and cover the whole clause. The phrase pointer borrows an entry
// of the tables and is null for the other kinds.
struct Unit {
    UnitKind kind;
    const VeskTtsG2p::PhraseEntry* phrase;  // phrase units only
    std::size_t start;
    std::size_t length;
};

}  // namespace

// What a choice may depend on. selectWord and selectHyph fill this by position, so swapping two of
// the bool fields would still compile but change the pronunciations. The two phones and keys are
// views, so their text must outlive the context. In a clause of one unit atEnd and atStart are
// both true.
struct VeskTtsG2p::WordContext {
    std::optional<std::string_view> flag;
    bool atEnd = false;
    bool atStart = false;
    std::optional<std::string_view> nextFirstPhone;
    bool nextIsBreak = false;
    bool stressedAfter = false;
};

struct VeskTtsG2p::Choice {
    std::string text;
    bool unstressed = false;  // the row's unstr form (linked or not)
};

// The order is the priority when several windows are open. The verbSWindow applies only to words
// ending in "s"; any other word falls through to the past and noun windows.
std::optional<std::string_view> VeskTtsG2p::Counters::homographKey(std::string_view token) const {
    if (verbWindow > 0) return "verb";
    if (verbSWindow > 0 && endsWith(lowercased(token), "s")) return "verb";
    if (pastWindow > 0) return "past";
    if (nounWindow > 0) return "noun";
    return std::nullopt;
}

// The first rule that applies wins, so the order of the tests is the priority of the forms. A
// missing form falls through to a later rule, and mid is the last resort.
VeskTtsG2p::Choice VeskTtsG2p::chooseWord(std::string_view word, const WordContext& context,
                                          bool withHomograph, bool withStart) const {
    // Words in capitals are spelled out, unless their lower-case form is in allcapsWords. A single
    // capital such as "A" goes on to the lexicon, and so does "IT'S", because the apostrophe is
    // not a letter.
    if (characterCount(word) > 1 && word == uppercased(word) && isLettersOnly(word) &&
        !tables_->allcapsWords.contains(lowercased(word))) {
        return {spellLetters(word)};
    }
    if (withHomograph && context.flag) {
        if (const auto forms = tables_->homographs.find(lowercased(word));
            forms != tables_->homographs.end()) {
            // A homograph without a form for this key is not an error; it is read from its lexicon
            // row like other words.
            if (const auto form = forms->second.find(*context.flag); form != forms->second.end()) {
                return {form->second};
            }
        }
    }
    const auto row = lookup(word);
    if (!row) return {oovPron(word)};
    // This comes before the unstressed form, so the last word of a clause is never reduced.
    if (context.atEnd) return {std::string(row->final.value_or(row->mid))};
    // The unstressed form needs a clause with no primary stress further on and no break right
    // after the word. It also outranks rvar, vowel and start.
    if (row->unstr && !context.stressedAfter && !context.nextIsBreak) {
        return {linkedUnstressed(*row, context.nextFirstPhone), true};
    }
    if (context.nextIsBreak) return {std::string(row->pause.value_or(row->mid))};
    if (context.nextFirstPhone == "ɹ" && row->rvar) return {std::string(*row->rvar)};
    if (isVowel(context.nextFirstPhone) && row->vowel) return {std::string(*row->vowel)};
    if (withStart && context.atStart && row->start) return {std::string(*row->start)};
    return {std::string(row->mid)};
}

std::string VeskTtsG2p::selectWord(std::string_view word, std::optional<std::string_view> flag, bool atEnd,
                                   bool atStart, std::optional<std::string_view> nextFirstPhone,
                                   bool nextIsBreak, bool stressedAfter) const {
    return chooseWord(word, {flag, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter}, true, true)
        .text;
}

// A compound listed as a whole, hyphens included, is treated like a word. Otherwise the parts are
// pronounced one by one and run together without a space, as in "jˈɔːɹkbˈeɪst" for "York-based".
std::string VeskTtsG2p::selectHyph(const std::vector<std::string>& parts,
                                   std::optional<std::string_view> flag, bool atEnd, bool atStart,
                                   std::optional<std::string_view> nextFirstPhone, bool nextIsBreak,
                                   bool stressedAfter) const {
    const WordContext context{flag, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter};
    std::string joined;
    for (const std::string& part : parts) {
        // Comparing addresses, not text, finds the first part. In "so-so" the second part equals
        // the first, and a comparison of text would leave out its hyphen.
        if (&part != &parts.front()) joined += '-';
        joined += part;
    }
    if (lookup(joined)) return chooseWord(joined, context, true, true).text;
    if (parts.empty()) return {};
    std::string pronunciation;
    // Parts before the last use mid whatever follows them. Writing i + 1 < size keeps the bound
    // from wrapping.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto row = lookup(parts[i]);
        pronunciation += row ? std::string(row->mid) : oovPron(parts[i]);
    }
    // The last part takes its context's form, but no homograph variant and no start form.
    WordContext last = context;
    last.flag.reset();
    return pronunciation + chooseWord(parts.back(), last, false, false).text;
}

// Picks one stored form for the whole phrase, by place first and then by what follows. At the
// start of a clause the start forms come before final, so a phrase that fills the clause uses
// start if it has one; for single words it is the other way round.
std::string VeskTtsG2p::choosePhrase(const PhraseEntry& entry, const std::vector<Item>& items,
                                     std::size_t start, std::size_t length,
                                     const WordContext& context) const {
    // Only the first word decides whether the phrase counts as capitalised.
    const bool firstIsCapital = isUppercaseCharacter(firstCharacter(items[start].text));
    bool capitalised = firstIsCapital;
    if (context.atStart) {
        if (firstIsCapital) {
            // A capitalised phrase without startcap still takes start, but a lower-case one never
            // takes startcap.
            if (entry.startcap) return *entry.startcap;
            if (entry.start) return *entry.start;
        } else if (entry.start) {
            return *entry.start;
        }
    }
    if (context.atEnd && entry.final) return *entry.final;
    if (context.nextFirstPhone && !context.atEnd && !context.nextIsBreak) {
        if (context.nextFirstPhone == "ɹ" && entry.rvar) return *entry.rvar;
        if (isVowel(context.nextFirstPhone) && entry.vowel) return *entry.vowel;
    }
    // At the end of a clause mid is not used in place of a missing final. The loop below then
    // gives the last word its own final form.
    if (!context.atEnd) {
        if (capitalised && entry.midcap) return *entry.midcap;
        if (entry.mid) return *entry.mid;
    }
    // No form of the phrase fits: its words one by one.
    std::string pronunciation;
    // Reached, for example, when an entry has only a vowel form and a consonant follows. These
    // words do not go through chooseWord, so they get no unstressed, linked or homograph forms.
    for (std::size_t i = start; i < start + length; ++i) {
        if (i > start) pronunciation += ' ';
        const std::string& word = items[i].text;
        const auto row = lookup(word);
        if (!row) {
            pronunciation += oovPron(word);
        } else if (context.atEnd && i + 1 == start + length) {
            pronunciation += row->final.value_or(row->mid);
        } else {
            pronunciation += row->mid;
        }
    }
    return pronunciation;
}

// Returns one string per unit, not per item: a phrase of three words gives a single string. A
// breakBefore shorter than items means no break for the rest.
std::vector<std::string> VeskTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                     const std::vector<bool>& breakBefore) const {
    const Tables& t = *tables_;
    const std::size_t n = items.size();
    const auto breakAt = [&](std::size_t i) { return i < breakBefore.size() && breakBefore[i]; };
    const auto isWord = [&](std::size_t i) { return items[i].kind == Item::Kind::word; };
    std::vector<std::string> lowered(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (isWord(i)) lowered[i] = lowercased(items[i].text);
    }

    // Units: the longest phrase of the lexicon that starts at a word and fits its place, else the item.
    std::vector<Unit> units;
    units.reserve(n);
    std::vector<std::pair<std::size_t, const PhraseEntry*>> candidates;
    for (std::size_t i = 0; i < n;) {
        if (!isWord(i)) {
            units.push_back(
                {items[i].kind == Item::Kind::hyph ? UnitKind::hyph : UnitKind::literal, nullptr, i, 1});
            ++i;
            continue;
        }
        // The clamp to zero matters because a negative length would become a huge unsigned number
        // in the cast.
        const std::size_t longest = std::min(n - i, static_cast<std::size_t>(std::max(t.maxPhraseLength, 0)));
        // A phrase spans words only, with no quotation mark or bracket inside it.
        std::size_t span = 1;
        while (span < longest && isWord(i + span) && !breakAt(i + span)) ++span;
        // The phrases that start here, shortest first; the longest that fits its place is taken.
        candidates.clear();
        std::uint32_t node = 0;
        // Walks the tree word by word from the root and stops at the first word with no branch,
        // since no longer phrase can match then. The test j > i leaves out entries of one word,
        // which are handled as word units.
        for (std::size_t j = i; j < i + span && longest >= 2; ++j) {
            const auto next = t.phraseTree[node].next.find(lowered[j]);
            if (next == t.phraseTree[node].next.end()) break;
            node = next->second;
            if (j > i && t.phraseTree[node].entry != nullptr)
                candidates.emplace_back(j - i + 1, t.phraseTree[node].entry);
        }
        const PhraseEntry* accepted = nullptr;
        std::size_t k = 1;
        for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
            const PhraseEntry& entry = *candidate->second;
            const bool atEnd = i + candidate->first == n;
            const bool atStart = clauseInitial && i == 0;
            // An entry is skipped if its forms cannot serve this place, and the next shorter one
            // is tried. One with only a final form, for example, is passed over unless it reaches
            // the end of the clause.
            if (entry.mid || entry.midcap || entry.vowel || entry.rvar || (atEnd && entry.final) ||
                (atStart && (entry.start || entry.startcap) && (!entry.atEndOnly || atEnd))) {
                accepted = &entry;
                k = candidate->first;
                break;
            }
        }
        if (accepted != nullptr) {
            units.push_back({UnitKind::phrase, accepted, i, k});
            i += k;
        } else {
            units.push_back({UnitKind::word, nullptr, i, 1});
            ++i;
        }
    }

    // Context, forwards: homograph keys from word-class windows, and pauses before pause words.
    std::vector<std::optional<std::string_view>> keys(units.size());
    std::vector<char> pauseBefore(units.size(), 0);
    Counters counters;
    int count = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        // A quotation mark or bracket restarts the count towards the next pause, but the
        // word-class windows run on across it.
        if (breakAt(unit.start)) count = 0;
        if (unit.kind == UnitKind::word) {
            // The key is read before this word updates the windows, so it depends only on earlier
            // words.
            keys[u] = counters.homographKey(items[unit.start].text);
            // A pause needs at least two items since the last pause or break, and a word that ends
            // the clause gets none. The pause word itself is not counted: after one, two more
            // items must pass before the next pause word can have its own.
            if (t.pauseWords.contains(lowered[unit.start]) && count >= 2 && unit.start + 1 != n) {
                pauseBefore[u] = 1;
                count = 0;
            }
        }
        // Words inside a phrase move the windows and the count too, although the phrase itself
        // takes no key. Compounds and literals add to the count only.
        for (std::size_t j = unit.start; j < unit.start + unit.length; ++j) {
            if (isWord(j)) {
                // Straight apostrophes let the endings below match typographic ones as well, and
                // make each of them a fixed number of bytes.
                const std::string lw = straightApostrophes(lowered[j]);
                bool countsDown = true;
                // A lower-case "i" is more often a letter or a typo than the pronoun.
                if (lw != "i" || items[j].text == "I") {
                    std::string base;
                    if (const auto contracted = contractionBase(lw)) {
                        base = *contracted;
                    } else if (endsWith(lw, "n't")) {
                        base = lw.substr(0, lw.size() - 3);
                    } else if (endsWith(lw, "'ll")) {
                        base = "will";
                    } else if (endsWith(lw, "'ve")) {
                        base = "have";
                    } else if (endsWith(lw, "'s")) {
                        base = "is";
                    } else {
                        base = lw;
                    }
                    // The first table that holds the word decides. The word that opens a window
                    // also counts it down below, so 3 covers the next two words and 2 only the
                    // next one.
                    if (t.pastf.contains(base)) {
                        counters.pastWindow = 3;
                        counters.nounWindow = 0;
                        counters.verbWindow = 0;
                    } else if (t.verbf.contains(base)) {
                        counters.verbWindow = 2;
                        counters.nounWindow = 0;
                        counters.verbSWindow = 0;
                    } else if (t.verbsf.contains(base)) {
                        counters.verbSWindow = 2;
                        counters.pastWindow = 0;
                        counters.nounWindow = 0;
                        counters.verbWindow = 0;
                    } else if (t.nounf.contains(base)) {
                        counters.nounWindow = 2;
                        counters.pastWindow = 0;
                        counters.verbSWindow = 0;
                        counters.verbWindow = 0;
                    }
                    // A word in verbextend uses up no window: a window already open reaches past
                    // it, and one it opens itself covers one word more.
                    if (t.verbextend.contains(base)) countsDown = false;
                }
                if (countsDown) {
                    for (int* window : {&counters.verbWindow, &counters.verbSWindow, &counters.nounWindow,
                                        &counters.pastWindow}) {
                        if (*window > 0) --*window;
                    }
                }
            }
            if (!pauseBefore[u]) ++count;
        }
    }

    // Choice, backwards: each unit sees the first phone, break and stress of what follows it.
    std::vector<std::string> pronunciations(units.size());
    std::optional<std::string> nextFirstPhone;
    bool nextIsBreak = false;
    bool stressedAfter = false;
    bool wordStressedAfter = false;
    for (std::size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        WordContext context;
        context.flag = keys[u];
        context.atEnd = unit.start + unit.length == n;
        context.atStart = clauseInitial && unit.start == 0;
        // This is a view into nextFirstPhone, which is replaced only after the unit has been
        // chosen.
        if (nextFirstPhone) context.nextFirstPhone = *nextFirstPhone;
        context.nextIsBreak = nextIsBreak;
        std::string& pronunciation = pronunciations[u];
        switch (unit.kind) {
            case UnitKind::literal:
                // A literal's text is already phonemes, such as "dˈɑːt" for a dot read out, so it
                // is copied. It still gives its first phone and stress to the units before it.
                pronunciation = items[unit.start].text;
                break;
            case UnitKind::hyph:
                context.stressedAfter = stressedAfter;
                pronunciation =
                    selectHyph(items[unit.start].parts, context.flag, context.atEnd, context.atStart,
                               context.nextFirstPhone, nextIsBreak, stressedAfter);
                wordStressedAfter = stressedAfter;
                break;
            case UnitKind::word: {
                // A word in its unstressed form hides the stress after it from the words before it.
                context.stressedAfter = wordStressedAfter;
                Choice choice = chooseWord(items[unit.start].text, context, true, true);
                if (choice.unstressed) wordStressedAfter = false;
                pronunciation = std::move(choice.text);
                break;
            }
            case UnitKind::phrase:
                pronunciation = choosePhrase(*unit.phrase, items, unit.start, unit.length, context);
                break;
        }
        nextFirstPhone = firstPhone(pronunciation);
        // This is the break seen by the unit before this one. In "he said \"stop\" now" the break
        // before "stop" gives "said" its pause form, and the break before "now" does the same for
        // "stop". Testing the first item is enough, as a phrase has no break inside it.
        nextIsBreak = pauseBefore[u] || breakAt(unit.start);
        if (pronunciation.find(kPrimaryStress) != std::string::npos) {
            stressedAfter = true;
            wordStressedAfter = true;
        }
    }
    return pronunciations;
}

}  // namespace aurelon
