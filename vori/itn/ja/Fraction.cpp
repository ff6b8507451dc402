#include "vori/itn/ja/Fraction.h"

#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::fraction {
namespace {

constexpr std::u32string_view kOf = U"分の";
constexpr std::u32string_view kMinus = U"マイナス";

}  // namespace

std::string process(std::string_view source) {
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

        // A whole part stands right before the denominator, joined by と or else by 荷.
        std::size_t first = denominatorStart;
        std::optional<int64_t> whole;
        for (const char32_t joiner : {U'と', U'荷'}) {
            if (denominatorStart == position || text[denominatorStart - 1] != joiner) continue;
            const std::size_t wholeStart = run_start_before(text, denominatorStart - 1, position);
            whole = read_run(text, wholeStart, denominatorStart - 1);
            if (whole) {
                first = wholeStart;
                break;
            }
        }
        const bool negative =
            first >= position + kMinus.size() && text.matches(first - kMinus.size(), kMinus);

        text.append(out, position, negative ? first - kMinus.size() : first);
        if (negative) out.push_back('-');
        if (whole) out += std::to_string(*whole) + " ";
        out += std::to_string(*numerator) + "/" + std::to_string(*denominator);
        position = numeratorEnd;
    }
    text.append(out, position, text.size());
    return out;
}

}  // namespace vori::itn::ja::fraction
