#include "vori/itn/zh/Ordinal.h"

#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::ordinal {

std::string process(std::string_view source) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t copied = 0;
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(U"第", position);
        if (at == CodePointText::npos) break;
        const std::size_t start = at + 1;
        const std::size_t end = run_end_after(text, start);
        position = end;
        if (end == start) continue;
        const std::u32string_view run = std::u32string_view(text.codePoints()).substr(start, end - start);
        if (const auto written = cardinal::format_zh_ordinal(run)) {
            text.append(out, copied, start);
            out += *written;
            copied = end;
        }
    }
    text.append(out, copied, text.size());
    return out;
}

}  // namespace vori::itn::zh::ordinal
