#include "aurelon/asr/parakeet/tdt/InferenceLengthPolicy.h"

namespace aurelon {

const InferenceLengthPolicy InferenceLengthPolicy::encoderFull{1};
const InferenceLengthPolicy InferenceLengthPolicy::preprocessorFull{2};
const InferenceLengthPolicy InferenceLengthPolicy::trimmedTail{4};

std::string InferenceLengthPolicy::description() const {
    std::string text;
    auto add = [&](InferenceLengthPolicy member, const char* name) {
        if (contains(member)) text += (text.empty() ? "" : "+") + std::string(name);
    };
    add(encoderFull, "encoderFull");
    add(preprocessorFull, "preprocessorFull");
    add(trimmedTail, "trimmedTail");
    return text.empty() ? "actual" : text;
}

}  // namespace aurelon
