/*
 * Rewrites hours first, then minutes in that result.
 */
#include "vori/itn/ja/Time.h"

#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::time {

std::string process(std::string_view text) {
    const std::string hours = rewrite_before_marker(text, U"時");
    return rewrite_before_marker(hours, U"分", [](const CodePointText& t, std::size_t at) {
        // The bound check covers a 分 that ends the text.
        return at + 1 < t.size() && t[at + 1] == U'の';
    });
}

}  // namespace vori::itn::ja::time
