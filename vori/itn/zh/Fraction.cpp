#include "vori/itn/zh/Fraction.h"

#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::fraction {

std::string process(std::string_view source) {
    constexpr std::u32string_view kOf = U"分之";
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(kOf, position);
        if (at == CodePointText::npos) break;
        const std::size_t after = at + kOf.size();
        const std::size_t denominatorStart = run_start_before(text, at, position);
        const std::size_t numeratorEnd = run_end_after(text, after);
        const auto denominator = read_run(text, denominatorStart, at);
        const auto numerator = read_run(text, after, numeratorEnd);
        if (!denominator || !numerator) {
            text.append(out, position, after);
            position = after;
            continue;
        }
        std::size_t first = denominatorStart;
        std::string whole;
        if (denominatorStart > position && text[denominatorStart - 1] == U'又') {
            const std::size_t wholeStart = run_start_before(text, denominatorStart - 1, position);
            if (const auto value = read_run(text, wholeStart, denominatorStart - 1)) {
                first = wholeStart;
                whole = std::to_string(*value) + "又";
            }
        }
        text.append(out, position, first);
        out += whole + std::to_string(*numerator) + "/" + std::to_string(*denominator);
        position = numeratorEnd;
    }
    text.append(out, position, text.size());
    return out;
}

}  // namespace vori::itn::zh::fraction
