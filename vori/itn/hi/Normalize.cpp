#include "vori/itn/hi/Normalize.h"

#include "platform/foundation/Unicode.h"
#include "vori/itn/hi/Address.h"
#include "vori/itn/hi/Cardinal.h"
#include "vori/itn/hi/Date.h"
#include "vori/itn/hi/Decimal.h"
#include "vori/itn/hi/Fraction.h"
#include "vori/itn/hi/Measure.h"
#include "vori/itn/hi/Money.h"
#include "vori/itn/hi/Ordinal.h"
#include "vori/itn/hi/Telephone.h"
#include "vori/itn/hi/Time.h"
#include "vori/itn/hi/Whitelist.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi {

std::string normalize(std::string_view text) {
    const std::string trimmed = platform::foundation::unicode::trimmed(text);
    const bool restore = has_precomposed_nukta(trimmed) && !has_nukta_sign(trimmed);
    std::string out = decompose_nukta(trimmed);
    // Each rewriter sees what the ones before it wrote; the order decides which reading wins.
    out = whitelist::process(out);
    out = money::process(out);
    out = date::process(out);
    out = time::process(out);
    out = measure::process(out);
    out = fraction::process(out);
    out = ordinal::process(out);
    out = decimal::process(out);
    out = cardinal::process(out);
    out = telephone::process(out);
    out = address::process(out);
    return restore ? compose_nukta(out) : out;
}

}  // namespace vori::itn::hi
