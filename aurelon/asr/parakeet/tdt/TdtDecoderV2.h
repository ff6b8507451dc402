#pragma once

#include "aurelon/asr/parakeet/tdt/ASRConfig.h"

namespace aurelon {

// The older model versions decode with the 1024-piece vocabulary's blank.
struct TdtDecoderV2 {
    TdtDecoderV2() = delete;
    static constexpr std::int64_t blankId = 1024;
    // The configuration unchanged when its blank id is already 1024, else a copy with that blank
    // (built through the configuration's constructor, so its clamps apply again).
    static ASRConfig adaptConfigForV2(const ASRConfig& config);
};

}  // namespace aurelon
