#pragma once

#include <string>

namespace aurelon {

// The shortest decimal text that reads back to the same double, always with a fractional part or
// an exponent: 16000 -> "16000.0", 0.5 -> "0.5", 1e16 -> "1e+16". Log lines print rates this way.
std::string shortestDecimal(double value);

}  // namespace aurelon
