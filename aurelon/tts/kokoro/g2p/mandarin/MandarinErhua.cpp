/*
 * Decides whether a final 儿 only colours the syllable before it, and folds such "er" syllables
 * into that syllable. isSuffix judges by the written characters and two word lists; the merge
 * functions look only at syllables and rely on isErhuaSuffix having been set beforehand. Both
 * merges share one backward scan, which reports the positions it removed so that a parallel list
 * of flags can be cut in the same way.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinErhua.h"

#include <set>
#include <string_view>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"

namespace aurelon::MandarinErhua {

namespace {

// Words that are always r-coloured.
const std::set<std::string, std::less<>>& mustErhua() {
    static const std::set<std::string, std::less<>> words{"小院儿", "胡同儿",   "范儿",   "老汉儿",
                                                          "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
    return words;
}

// Words in which 儿 is a syllable of its own (a child, a son, a small creature, a name).
const std::set<std::string, std::less<>>& notErhua() {
    static const std::set<std::string, std::less<>> words{
        "虐儿",   "为儿",   "护儿",   "瞒儿",   "救儿",   "替儿",   "有儿",   "一儿", "我儿",
        "俺儿",   "妻儿",   "拐儿",   "聋儿",   "乞儿",   "患儿",   "幼儿",   "孤儿", "婴儿",
        "婴幼儿", "连体儿", "脑瘫儿", "流浪儿", "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿",
        "美儿",   "应采儿", "可儿",   "侄儿",   "孙儿",   "侄孙儿", "女儿",   "男儿", "红孩儿",
        "花儿",   "虫儿",   "马儿",   "鸟儿",   "猪儿",   "猫儿",   "狗儿",   "少儿"};
    return words;
}

// Walks from the end, so erasing an entry never shifts one still to be visited. The positions
// therefore come out in descending order and are valid for the list as it was, provided they are
// applied in that same order.
std::vector<std::size_t> mergeReportingRemovals(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    std::vector<std::size_t> removed;
    if (syllables.size() < 2) return removed;
    for (std::size_t k = syllables.size() - 1; k >= 1;) {
        const MandarinPinyinNormalizer::Syllable& syllable = syllables[k];
        MandarinPinyinNormalizer::Syllable& before = syllables[k - 1];
        if (syllable.base == "er" && syllable.isErhuaSuffix && !before.base.empty() && before.base != "er") {
            before.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(k));
            removed.push_back(k);
            // The predecessor just marked is not "er" and cannot be folded itself, so the scan
            // skips it. With k at 1 or 2 nothing foldable is left, and subtracting 2 from 1 would
            // wrap the unsigned index.
            if (k < 3) break;
            k -= 2;
        } else {
            --k;
        }
    }
    return removed;
}

}  // namespace

bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding) {
    if (word.empty()) return false;
    const std::string last = MandarinText::canonical(word.back());
    if (last != "儿" && last != "兒") return false;
    std::vector<std::string> context;
    if (word.size() == 1) {
        if (preceding.empty()) return false;
        // Two characters plus 儿 make three, the longest ending looked up below.
        const std::size_t from = preceding.size() >= 2 ? preceding.size() - 2 : 0;
        context.assign(preceding.begin() + static_cast<std::ptrdiff_t>(from), preceding.end());
        context.push_back(word.back());
    } else {
        context = word;
    }
    for (std::string& character : context) {
        character = MandarinText::canonical(character);
        if (character == "兒") character = "儿";
    }
    const auto suffix = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = context.size() > count ? context.size() - count : 0; i < context.size(); ++i) {
            text += context[i];
        }
        return text;
    };
    const std::string whole = suffix(context.size());
    // This list is matched against the whole context only, and is asked first, so it wins over any
    // ending on the other list.
    if (mustErhua().contains(whole)) return true;
    // Endings count too: 好女儿 is not listed, but its last two characters 女儿 are, so the answer is
    // false.
    return !(notErhua().contains(whole) || notErhua().contains(suffix(2)) || notErhua().contains(suffix(3)));
}

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    mergeReportingRemovals(syllables);
}

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& slashes) {
    for (const std::size_t k : mergeReportingRemovals(syllables)) {
        // Flags the caller did not give for a syllable are left as they are.
        if (k >= slashes.size()) continue;
        // The flag has to move before the erase: {false, true, false} with k = 1 becomes {false,
        // true, true}, then {false, true}.
        if (slashes[k] && k + 1 < slashes.size()) slashes[k + 1] = true;
        slashes.erase(slashes.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

}  // namespace aurelon::MandarinErhua
