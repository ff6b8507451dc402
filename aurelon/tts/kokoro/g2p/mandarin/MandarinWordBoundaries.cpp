/*
 * Decides where separators go by turning each word into a unit, merging neighbouring units in five
 * passes, and flagging the first word of each unit that remains. Each pass works on the list the
 * one before it returned, so their order decides which rule reaches a word first. A unit keeps the
 * index of its first word through the merges, which ties the result back to the word list.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinWordBoundaries.h"

#include <algorithm>
#include <cstddef>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

namespace aurelon::MandarinWordBoundaries {

namespace {

// A run of words spoken together: their characters and tones, and the first word it covers.
struct Unit {
    std::vector<std::string> text;
    std::vector<std::int64_t> tones;
    std::size_t first = 0;

    bool isExactly(std::string_view character) const { return text.size() == 1 && text[0] == character; }
};

// The result keeps a.first, so a must be the earlier unit.
Unit joined(const Unit& a, const Unit& b) {
    Unit out = a;
    out.text.insert(out.text.end(), b.text.begin(), b.text.end());
    out.tones.insert(out.tones.end(), b.tones.begin(), b.tones.end());
    return out;
}

// Looks back at the input units and not at out, so one 不 can end up in two units: 不 不 要 gives 不不
// from word 0 and 不要 from word 1.
std::vector<Unit> mergeBu(const std::vector<Unit>& units) {
    std::vector<Unit> out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        Unit candidate = i > 0 && units[i - 1].isExactly("不") ? joined(units[i - 1], units[i]) : units[i];
        // A lone 不 waits for the unit after it, whose candidate takes it in.
        if (candidate.isExactly("不") && i + 1 < units.size()) continue;
        out.push_back(std::move(candidate));
    }
    return out;
}

// X一X has to be found first, or 一 would join the second X and leave the first one apart. In 看一看一看
// the last firstPass unit already ends with the middle 看, so the chain becomes one unit.
std::vector<Unit> mergeYi(const std::vector<Unit>& units) {
    std::vector<Unit> firstPass;
    for (std::size_t i = 0; i < units.size();) {
        if (i > 0 && i + 1 < units.size() && units[i].isExactly("一") && units[i - 1].text.size() == 1 &&
            units[i + 1].text.size() == 1 && units[i - 1].text[0] == units[i + 1].text[0]) {
            // X一X: the unit written for X takes 一 and the second X.
            firstPass.back() = joined(joined(firstPass.back(), units[i]), units[i + 1]);
            i += 2;
            continue;
        }
        firstPass.push_back(units[i]);
        ++i;
    }
    std::vector<Unit> out;
    for (Unit& unit : firstPass) {
        // Once 一 has joined another 一, the unit 一一 is no longer a lone 一 and takes in nothing
        // more.
        if (!out.empty() && out.back().isExactly("一")) {
            out.back() = joined(out.back(), unit);
        } else {
            out.push_back(std::move(unit));
        }
    }
    return out;
}

std::vector<Unit> mergeReduplication(const std::vector<Unit>& units) {
    std::vector<Unit> out;
    for (const Unit& unit : units) {
        // Compares with the merged unit and ignores tones: of three 好 the first two join, then the
        // third differs from 好好 and starts its own unit.
        if (!out.empty() && out.back().text == unit.text) {
            out.back() = joined(out.back(), unit);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

bool allThird(const std::vector<std::int64_t>& tones) {
    // all_of is true for an empty list, so a word without tones has to be ruled out first.
    return !tones.empty() && std::all_of(tones.begin(), tones.end(), [](std::int64_t t) { return t == 3; });
}

bool isTwoEqualCharacters(const Unit& unit) {
    return unit.text.size() == 2 && unit.text[0] == unit.text[1];
}

// One pass of the third-tone merge; `bothThird` decides on the tones of the unit before and this one.
template <typename Condition>
std::vector<Unit> mergeThreeTonesPass(const std::vector<Unit>& units, Condition bothThird) {
    std::vector<Unit> out;
    bool previousWasJoined = false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A unit that was just joined cannot pull in the next one in the same pass. Four single
        // third-tone words become 2 + 2, and the second pass leaves them so, as 4 exceeds 3.
        const bool join = i > 0 && !previousWasJoined && bothThird(units[i - 1].tones, units[i].tones) &&
                          !isTwoEqualCharacters(units[i - 1]) &&
                          units[i - 1].text.size() + units[i].text.size() <= 3;
        if (join) {
            out.back() = joined(out.back(), units[i]);
        } else {
            out.push_back(units[i]);
        }
        previousWasJoined = join;
    }
    return out;
}

std::vector<Unit> mergeThreeTones(const std::vector<Unit>& units) {
    const std::vector<Unit> firstPass = mergeThreeTonesPass(
        units, [](const auto& before, const auto& tones) { return allThird(before) && allThird(tones); });
    // This pass looks just at the two tones that meet, so {4, 3} before {3} joins here although
    // the first pass refused it.
    return mergeThreeTonesPass(firstPass, [](const auto& before, const auto& tones) {
        return !before.empty() && !tones.empty() && before.back() == 3 && tones.front() == 3;
    });
}

std::vector<Unit> mergeEr(const std::vector<Unit>& units) {
    std::vector<Unit> out;
    for (const Unit& unit : units) {
        if (!out.empty() && (unit.isExactly("儿") || unit.isExactly("兒"))) {
            out.back() = joined(out.back(), unit);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

}  // namespace

std::vector<bool> separators(const std::vector<Word>& words) {
    if (words.empty()) return {};
    if (words.size() == 1) return {false};
    std::vector<Unit> units;
    units.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        Unit unit{{}, words[i].tones, i};
        unit.text.reserve(words[i].text.size());
        // Canonical forms, so that equal characters compare equal byte for byte.
        for (const std::string& character : words[i].text)
            unit.text.push_back(MandarinText::canonical(character));
        units.push_back(std::move(unit));
    }
    units = mergeEr(mergeThreeTones(mergeReduplication(mergeYi(mergeBu(units)))));
    std::vector<bool> flags(words.size(), false);
    for (const Unit& unit : units) {
        // Words taken into an earlier unit keep false.
        if (unit.first > 0) flags[unit.first] = true;
    }
    return flags;
}

}  // namespace aurelon::MandarinWordBoundaries
