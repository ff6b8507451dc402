/*
 * Gives each length policy its own bit and renders a set of them as text.
 */
#include "aurelon/asr/parakeet/tdt/InferenceLengthPolicy.h"

#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {

const InferenceLengthPolicy InferenceLengthPolicy::encoderFull{1};
const InferenceLengthPolicy InferenceLengthPolicy::preprocessorFull{2};
const InferenceLengthPolicy InferenceLengthPolicy::trimmedTail{4};

std::string InferenceLengthPolicy::description() const {
    // A raw value of 5 gives "encoderFull+trimmedTail". A value of 8 matches no member, so the
    // text stays empty and the result is "actual", as for 0.
    std::string text;
    auto add = [&](InferenceLengthPolicy member, const char* name) {
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        if (contains(member)) text += (text.empty() ? "" : "+") + std::string(name);
        VOXTIL_GCC12_WARNINGS_END
    };
    add(encoderFull, "encoderFull");
    add(preprocessorFull, "preprocessorFull");
    add(trimmedTail, "trimmedTail");
    return text.empty() ? "actual" : text;
}

}  // namespace aurelon
