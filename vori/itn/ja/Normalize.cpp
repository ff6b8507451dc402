#include "vori/itn/ja/Normalize.h"

#include "platform/foundation/Unicode.h"
#include "vori/engine/Tagger.h"
#include "vori/itn/ja/Cardinal.h"
#include "vori/itn/ja/Date.h"
#include "vori/itn/ja/Decimal.h"
#include "vori/itn/ja/Fraction.h"
#include "vori/itn/ja/Ordinal.h"
#include "vori/itn/ja/Time.h"

namespace vori::itn::ja {

std::string normalize(std::string_view text) {
    return normalize_trimmed(platform::foundation::unicode::trimmed(text));
}

std::string normalize_trimmed(std::string_view text) {
    // Each rewriter sees what the ones before it wrote; the numbers they wrote are ASCII digits, which
    // the last step copies.
    return run_rewriters(std::string(text),
                         {fraction::process, decimal::process, date::process, time::process, ordinal::process,
                          cardinal::replace_kanji_numbers});
}

}  // namespace vori::itn::ja
