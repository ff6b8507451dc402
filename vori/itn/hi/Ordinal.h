#pragma once

#include <string>
#include <string_view>

namespace vori::itn::hi::ordinal {

// Rewrites ordinals ending in वीं, वां or वें into Devanagari digits with the same ending
// (एक सौ पाँचवीं gives १०५वीं).
std::string process(std::string_view text);

}  // namespace vori::itn::hi::ordinal
