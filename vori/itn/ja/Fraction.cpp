#include "vori/itn/ja/Fraction.h"

#include "vori/itn/ja/Cardinal.h"
#include "vori/itn/ja/Decimal.h"

namespace vori::itn::ja::fraction {
namespace {

constexpr std::u32string_view kOf = U"分の";
constexpr std::u32string_view kMinus = U"マイナス";

// A whole part stands right before the denominator, joined by と or else by 荷, and マイナス may
// stand before all of it.
cjk::FractionLead readLead(const CodePointText& text, std::size_t position, std::size_t denominatorStart) {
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
    const bool negative = first >= position + kMinus.size() && text.matches(first - kMinus.size(), kMinus);
    cjk::FractionLead lead{negative ? first - kMinus.size() : first, negative ? "-" : ""};
    if (whole) lead.written += std::to_string(*whole) + " ";
    return lead;
}

}  // namespace

std::string process(std::string_view text) {
    return cjk::rewrite_fractions(numeral_script(), text, kOf, decimal::is_point, readLead);
}

}  // namespace vori::itn::ja::fraction
