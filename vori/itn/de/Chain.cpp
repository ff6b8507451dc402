/*
 * Hands a span to the German parsers through `first_answer`, so their place in the list settles
 * which reading wins when several would accept the same words.
 */
#include "vori/itn/de/Chain.h"

#include "vori/engine/Tagger.h"
#include "vori/itn/de/Cardinal.h"
#include "vori/itn/de/Date.h"
#include "vori/itn/de/Decimal.h"
#include "vori/itn/de/Electronic.h"
#include "vori/itn/de/Fraction.h"
#include "vori/itn/de/Measure.h"
#include "vori/itn/de/Money.h"
#include "vori/itn/de/Ordinal.h"
#include "vori/itn/de/Punctuation.h"
#include "vori/itn/de/Telephone.h"
#include "vori/itn/de/Time.h"
#include "vori/itn/de/Whitelist.h"

namespace vori::itn::de {

std::optional<std::string> try_taggers(std::string_view span) {
    // "zwei milliarden" is readable by both decimal and cardinal; decimal stands first, so the
    // result is "2 milliarden" and not 2000000000.
    return first_answer(span, {whitelist::parse, punctuation::parse, time::parse, date::parse, money::parse,
                               measure::parse, electronic::parse, ordinal::parse, fraction::parse,
                               decimal::parse, cardinal::parse, telephone::parse});
}

}  // namespace vori::itn::de
