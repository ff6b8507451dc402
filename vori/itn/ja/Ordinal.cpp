/*
 * Writes ordinals in two passes, the second working on the text the first returned.
 */
#include "vori/itn/ja/Ordinal.h"

#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::ordinal {

std::string process(std::string_view source) {
    const std::string counted = rewrite_before_marker(source, U"番目");
    return cjk::rewrite_after_marker(
        numeral_script(), counted, U"第",
        [](const CodePointText& text, std::size_t start, std::size_t end) -> std::optional<std::string> {
            const auto value = read_run(text, start, end);
            // With no value the run stays as written: 第二二 is unchanged, since 二二 does not read.
            if (!value) return std::nullopt;
            return std::to_string(*value);
        });
}

}  // namespace vori::itn::ja::ordinal
