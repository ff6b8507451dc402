/*
 * Rewrites a number word with an ordinal ending, together with the number words before it, into
 * digits that keep the ending. process walks the words once; at each ordinal it tries the longest
 * run of earlier words first and shortens it until words_to_number accepts the run plus the stem.
 * Pieces already written for the words it takes in are removed again.
 */
#include "vori/itn/hi/Ordinal.h"

#include <algorithm>
#include <vector>

#include "vori/itn/hi/Cardinal.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::ordinal {

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    static const std::vector<std::string> suffixes = {decompose_nukta("वीं"), decompose_nukta("वां"),
                                                      decompose_nukta("वें")};
    constexpr std::size_t kLookBack = 10;

    // One piece per word since the last rewrite, so the look-back words can be taken back out; words
    // an earlier ordinal absorbed are not read twice.
    std::vector<std::string> pieces;
    std::size_t floor = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string_view word = list[i];
        const std::string* suffix = nullptr;
        for (const auto& candidate : suffixes) {
            // The size test leaves a bare वीं alone, since its stem would be empty.
            if (word.size() > candidate.size() && word.ends_with(candidate)) {
                suffix = &candidate;
                break;
            }
        }
        if (suffix == nullptr) {
            pieces.emplace_back(word);
            continue;
        }
        // The look-back words followed by the stem, longest look-back first.
        std::vector<std::string_view> run;
        bool rewritten = false;
        // The last pass, s == i, reads the stem alone, so दो पाँचवीं still gives दो ५वीं after दो
        // पाँच is refused.
        for (std::size_t s = std::max(floor, i > kLookBack ? i - kLookBack : 0); s <= i && !rewritten; ++s) {
            bool numbers = true;
            for (std::size_t k = s; k < i && numbers; ++k) numbers = is_number_part(list[k]);
            if (!numbers) continue;
            run.assign(list.begin() + static_cast<std::ptrdiff_t>(s),
                       list.begin() + static_cast<std::ptrdiff_t>(i));
            run.push_back(word.substr(0, word.size() - suffix->size()));
            const auto value = words_to_number(run);
            if (!value) continue;
            // For एक सौ पाँचवीं, i is 2 and s is 0: the pieces एक and सौ go, and १०५वीं takes
            // their place.
            pieces.resize(pieces.size() - (i - s));
            pieces.push_back(to_devanagari(*value) + *suffix);
            rewritten = true;
            floor = i + 1;
        }
        if (!rewritten) pieces.emplace_back(word);
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::ordinal
