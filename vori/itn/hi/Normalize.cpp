/*
 * Decomposes the nukta letters, passes the text through the Hindi rewriters one after another, and
 * composes the letters again if the input had only that form. Money has to run before time, which
 * would turn the first two words of साढ़े तीन रुपये into ३:३०. Telephone joins single Devanagari
 * digits, so it follows the rewriters that write them.
 */
#include "vori/itn/hi/Normalize.h"

#include "platform/foundation/Unicode.h"
#include "vori/engine/Tagger.h"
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
    return normalize_trimmed(platform::foundation::unicode::trimmed(text));
}

std::string normalize_trimmed(std::string_view text) {
    // Both tests look at the input, since the two forms can no longer be told apart once it is
    // decomposed.
    const bool restore = has_precomposed_nukta(text) && !has_nukta_sign(text);
    // Each rewriter sees what the ones before it wrote; the order decides which reading wins.
    std::string out = run_rewriters(decompose_nukta(text),
                                    {whitelist::process, money::process, date::process, time::process,
                                     measure::process, fraction::process, ordinal::process, decimal::process,
                                     cardinal::process, telephone::process, address::process});
    return restore ? compose_nukta(out) : out;
}

}  // namespace vori::itn::hi
