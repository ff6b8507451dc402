#include "vori/itn/zh/Normalize.h"

#include "platform/foundation/Unicode.h"
#include "vori/itn/zh/Cardinal.h"
#include "vori/itn/zh/Date.h"
#include "vori/itn/zh/Decimal.h"
#include "vori/itn/zh/Fraction.h"
#include "vori/itn/zh/Money.h"
#include "vori/itn/zh/Ordinal.h"
#include "vori/itn/zh/Time.h"
#include "vori/itn/zh/Whitelist.h"

namespace vori::itn::zh {

std::string normalize(std::string_view text) {
    // Money sees amounts with points and myriads before the fraction, time and decimal rewriters do,
    // and times claim 三点十五分 before the decimals read 三点.
    std::string out = platform::foundation::unicode::trimmed(text);
    out = whitelist::process(out);
    out = money::process(out);
    out = fraction::process(out);
    out = time::process(out);
    out = decimal::process(out);
    out = date::process(out);
    out = ordinal::process(out);
    return cardinal::replace_zh_numbers(out);
}

}  // namespace vori::itn::zh
