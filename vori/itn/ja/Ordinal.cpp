#include "vori/itn/ja/Ordinal.h"

#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::ordinal {

std::string process(std::string_view source) {
    const std::string counted = rewrite_before_marker(source, U"番目");

    const CodePointText text(counted);
    std::string out;
    out.reserve(counted.size());
    std::size_t copied = 0;
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(U"第", position);
        if (at == CodePointText::npos) break;
        const std::size_t start = at + 1;
        const std::size_t end = run_end_after(text, start);
        position = end;
        if (end == start) continue;
        if (const auto value = read_run(text, start, end)) {
            text.append(out, copied, start);
            out += std::to_string(*value);
            copied = end;
        }
    }
    text.append(out, copied, text.size());
    return out;
}

}  // namespace vori::itn::ja::ordinal
