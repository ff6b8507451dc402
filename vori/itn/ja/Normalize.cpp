#include "vori/itn/ja/Normalize.h"

#include "platform/foundation/Unicode.h"
#include "vori/itn/ja/Cardinal.h"
#include "vori/itn/ja/Date.h"
#include "vori/itn/ja/Decimal.h"
#include "vori/itn/ja/Fraction.h"
#include "vori/itn/ja/Ordinal.h"
#include "vori/itn/ja/Time.h"

namespace vori::itn::ja {

std::string normalize(std::string_view text) {
    // Each rewriter sees what the ones before it wrote; the numbers they wrote are ASCII digits, which
    // the last step copies.
    std::string out = platform::foundation::unicode::trimmed(text);
    out = fraction::process(out);
    out = decimal::process(out);
    out = date::process(out);
    out = time::process(out);
    out = ordinal::process(out);
    return cardinal::replace_kanji_numbers(out);
}

}  // namespace vori::itn::ja
