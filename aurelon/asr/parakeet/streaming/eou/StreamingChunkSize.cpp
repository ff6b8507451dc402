/*
 * Lists the chunk sizes and derives each one's model folder, repository and milliseconds per
 * decoded encoder frame.
 */
#include "aurelon/asr/parakeet/streaming/eou/StreamingChunkSize.h"

#include <cmath>

namespace aurelon {

const std::vector<StreamingChunkSize>& StreamingChunkSize::allCases() {
    static const std::vector<StreamingChunkSize> cases{ms160, ms320, ms1280};
    return cases;
}

std::string StreamingChunkSize::modelSubdirectory() const {
    return value_ == ms160 ? "160ms" : value_ == ms320 ? "320ms" : "1280ms";
}

std::int64_t StreamingChunkSize::frameDurationMs() const {
    // Single precision, halves rounded away from zero, as the timestamps have always been computed.
    const float ms = static_cast<float>(shiftSamples() * 1000) / static_cast<float>(validOutputLen() * 16000);
    return static_cast<std::int64_t>(std::round(ms));
}

Repo StreamingChunkSize::repo() const {
    return value_ == ms160   ? Repo::parakeetEou160
           : value_ == ms320 ? Repo::parakeetEou320
                             : Repo::parakeetEou1280;
}

}  // namespace aurelon
