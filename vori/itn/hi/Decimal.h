#pragma once

#include <string>
#include <string_view>

namespace vori::itn::hi::decimal {

// Rewrites decimals spoken with दशमलव into Devanagari digits with a full stop (तीन दशमलव एक चार gives
// ३.१४).
std::string process(std::string_view text);

}  // namespace vori::itn::hi::decimal
