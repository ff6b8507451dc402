/*
 * Runs the Spanish taggers over a span in a fixed order and returns the first answer.
 */
#include "vori/itn/es/Chain.h"

#include "vori/engine/Tagger.h"
#include "vori/itn/es/Cardinal.h"
#include "vori/itn/es/Date.h"
#include "vori/itn/es/Decimal.h"
#include "vori/itn/es/Electronic.h"
#include "vori/itn/es/Fraction.h"
#include "vori/itn/es/Measure.h"
#include "vori/itn/es/Money.h"
#include "vori/itn/es/Ordinal.h"
#include "vori/itn/es/Punctuation.h"
#include "vori/itn/es/Telephone.h"
#include "vori/itn/es/Time.h"
#include "vori/itn/es/Whitelist.h"

namespace vori::itn::es {

// Order decides the result: decimal before cardinal keeps "dos mil millones" as "2000 millones",
// and telephone comes last to take digit lists such as "uno dos tres cuatro", which cardinal
// declines.
std::optional<std::string> try_taggers(std::string_view span) {
    return first_answer(span, {whitelist::parse, punctuation::parse, time::parse, date::parse, money::parse,
                               measure::parse, electronic::parse, ordinal::parse, fraction::parse,
                               decimal::parse, cardinal::parse, telephone::parse});
}

}  // namespace vori::itn::es
