#include "vori/itn/zh/Normalize.h"

#include "platform/foundation/Unicode.h"
#include "vori/engine/Tagger.h"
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
    return normalize_trimmed(platform::foundation::unicode::trimmed(text));
}

std::string normalize_trimmed(std::string_view text) {
    // Money sees amounts with points and myriads before the fraction, time and decimal rewriters do,
    // and times claim 三点十五分 before the decimals read 三点.
    return run_rewriters(std::string(text),
                         {whitelist::process, money::process, fraction::process, time::process,
                          decimal::process, date::process, ordinal::process, cardinal::replace_zh_numbers});
}

}  // namespace vori::itn::zh
