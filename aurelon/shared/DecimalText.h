#pragma once

#include "platform/foundation/DecimalText.h"

namespace aurelon {

using platform::foundation::fixedDecimal;
using platform::foundation::shortestDecimal;
using platform::foundation::shortestFloatDecimal;

}  // namespace aurelon
