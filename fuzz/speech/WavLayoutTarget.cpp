#include <span>

#include "aurelon/shared/PcmWavLayout.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// The WAV reader that maps 16-bit mono files in place: whatever it accepts must lie inside the bytes.
int wavLayout(const std::uint8_t* data, std::size_t size) {
    for (int rate : {16000, 8000}) {
        const auto layout = aurelon::PcmWavLayout::parse(std::span<const std::uint8_t>(data, size), rate);
        if (!layout) continue;
        const auto total = static_cast<std::int64_t>(size);
        if (layout->dataOffset < 0 || layout->sampleCount < 0 || layout->dataOffset > total ||
            layout->sampleCount > (total - layout->dataOffset) / 2)
            __builtin_trap();
    }
    return 0;
}

}  // namespace voxtil::fuzz
