#pragma once

#include <string>

// Numbers as text for files, logs, JSON, protocol text and command output: always a decimal point and
// no grouping, whatever locale the process runs in (the desktop toolkit sets the user's).
namespace platform::foundation {

// The shortest decimal text that reads back to the same double, always with a fractional part or
// an exponent: 16000 -> "16000.0", 0.5 -> "0.5", 1e16 -> "1e+16". Log lines print rates this way.
std::string shortestDecimal(double value);
// The shortest decimal text that reads back to the same float, as log lines print floats: plain
// notation from 0.0001 up to below 2^24 ("0.1", "4.0", "16777215.0"), exponent notation outside
// it ("1e-05", "1.6777216e+07"); "inf", "-inf", "nan".
std::string shortestFloatDecimal(float value);

// The value with exactly `decimals` digits after the point, rounded, whatever the process locale:
// fixedDecimal(4.04, 1) -> "4.0" (the "%.1f" of log lines).
std::string fixedDecimal(double value, int decimals);

}  // namespace platform::foundation
