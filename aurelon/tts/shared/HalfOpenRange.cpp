/*
 * Prints both bounds as stored, even when the range is empty.
 */
#include "aurelon/tts/shared/HalfOpenRange.h"

#include <ostream>

namespace aurelon {

std::ostream& operator<<(std::ostream& out, const HalfOpenRange& range) {
    return out << range.lowerBound << "..<" << range.upperBound;
}

}  // namespace aurelon
