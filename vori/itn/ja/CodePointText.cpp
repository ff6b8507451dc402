/*
 * Decodes UTF-8 once into code points and keeps a parallel list of byte offsets. Searches and
 * comparisons run on the code points, and the offsets turn their index ranges back into slices of
 * the source. Those slices are views, so the source text must outlive them.
 */
#include "vori/itn/ja/CodePointText.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace vori::itn {

CodePointText::CodePointText(std::string_view text) : text_(text) {
    codePoints_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t index = 0;
    while (index < length) {
        offsets_.push_back(static_cast<std::size_t>(index));
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        codePoints_.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    // One extra offset marks the end of the text, so a range may end at size() without a special
    // case.
    offsets_.push_back(text.size());
}

std::string_view CodePointText::bytes(std::size_t from, std::size_t to) const {
    if (from >= to) return {};
    return text_.substr(offsets_[from], offsets_[to] - offsets_[from]);
}

void CodePointText::append(std::string& out, std::size_t from, std::size_t to) const {
    out.append(bytes(from, to));
}

bool CodePointText::matches(std::size_t index, std::u32string_view word) const {
    // The index is checked first because the subtraction is unsigned and would wrap around for an
    // index past the end.
    if (index > codePoints_.size() || codePoints_.size() - index < word.size()) return false;
    return std::u32string_view(codePoints_).substr(index, word.size()) == word;
}

std::size_t CodePointText::find(std::u32string_view word, std::size_t from) const {
    if (from > codePoints_.size()) return npos;
    const std::size_t at = std::u32string_view(codePoints_).find(word, from);
    return at == std::u32string_view::npos ? npos : at;
}

}  // namespace vori::itn
