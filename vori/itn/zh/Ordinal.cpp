/*
 * Rewrites the number after 第 by giving the shared marker rewriter a callback, which formats the
 * characters from start up to but not including end.
 */
#include "vori/itn/zh/Ordinal.h"

#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::ordinal {

std::string process(std::string_view text) {
    return cjk::rewrite_after_marker(numeral_script(), text, U"第",
                                     [](const CodePointText& t, std::size_t start, std::size_t end) {
                                         return cardinal::format_zh_ordinal(
                                             std::u32string_view(t.codePoints()).substr(start, end - start));
                                     });
}

}  // namespace vori::itn::zh::ordinal
