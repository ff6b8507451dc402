#pragma once

#include <string>
#include <string_view>

namespace vori::itn::hi::address {

// Joins house, flat and plot numbers spoken with separators into one written number
// (४२ हाइफ़न ७ gives ४२-७, १२ बटा ३ gives १२/३).
std::string process(std::string_view text);

}  // namespace vori::itn::hi::address
