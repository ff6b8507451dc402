/*
 * Turns two per-token half-precision arrays into per-frame ones by repeating each token's values
 * for as many frames as its duration. `expand` checks the inputs and sums the durations before it
 * allocates, then runs `expandRows` once per array. The two calls differ in which stride belongs
 * to the channel and which to the token, so one loop serves both layouts. Values move as raw
 * 16-bit patterns, with no conversion to float.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3Alignment.h"

#include <algorithm>
#include <vector>

#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace cm = platform::coreml;

namespace {

// The rank is tested before the shape is indexed. The leading dimension must be 1 because
// expandRows takes no batch stride.
bool isHalfRank3(const cm::MLMultiArray& array) {
    return array.dataType() == cm::MLMultiArrayDataType::float16 && array.rank() == 3 && array.shape()[0] == 1;
}

// out[c, f] = source[c · channelStride + k(f) · tokenStride] for every channel c, token k and frame f
// of the token's run. `out` is [channels, frames] row-major.
void expandRows(const std::uint16_t* source, std::int64_t channels, std::int64_t channelStride,
                std::int64_t tokenStride, std::span<const std::int32_t> durations, std::int64_t frames,
                std::uint16_t* out) {
    for (std::int64_t c = 0; c < channels; ++c) {
        std::uint16_t* row = out + c * frames;
        const std::uint16_t* column = source + c * channelStride;
        for (std::size_t k = 0; k < durations.size(); ++k) {
            // fill_n returns the position after the last value written, so the next token's run
            // starts there, and a zero duration leaves `row` where it was. Durations {2, 0, 1}
            // give k0, k0, k2.
            row = std::fill_n(row, durations[k], column[static_cast<std::int64_t>(k) * tokenStride]);
        }
    }
}

}  // namespace

std::pair<KokoroAneV3Alignment::Array, KokoroAneV3Alignment::Array> KokoroAneV3Alignment::expand(
    const cm::MLMultiArray& d, const cm::MLMultiArray& tEn, std::span<const std::int32_t> durations) {
    const auto tokens = static_cast<std::int64_t>(durations.size());
    // A negative duration would make the sum smaller than the number of values written: {1, -1, 3}
    // sums to 3 frames, but fill_n skips the -1 and would write 1 + 3 = 4 per row.
    const bool valid = isHalfRank3(d) && isHalfRank3(tEn) && d.shape()[1] == tokens && tEn.shape()[2] == tokens &&
                       std::none_of(durations.begin(), durations.end(), [](std::int32_t v) { return v < 0; });
    if (!valid) throw KokoroAneV3Error::invalidInput("Alignment expects fp16 d and t_en matching the durations");

    std::int64_t frames = 0;
    for (const std::int32_t duration : durations) frames += duration;
    const std::int64_t cd = d.shape()[2];
    const std::int64_t ct = tEn.shape()[1];
    // Read once, so that both results are made in the same mode.
    const auto allocation = KokoroAneArrays::currentAllocation();
    const std::vector<std::int64_t> enShape{1, cd, frames};
    const std::vector<std::int64_t> asrShape{1, ct, frames};
    auto en = KokoroAneArrays::makeArray(enShape, cm::MLMultiArrayDataType::float16, allocation);
    auto asr = KokoroAneArrays::makeArray(asrShape, cm::MLMultiArrayDataType::float16, allocation);
    // d is [1, T, Cd]: token stride strides[1], channel stride strides[2]; t_en is [1, Ct, T].
    expandRows(d.data<std::uint16_t>(), cd, d.strides()[2], d.strides()[1], durations, frames,
               en->data<std::uint16_t>());
    expandRows(tEn.data<std::uint16_t>(), ct, tEn.strides()[1], tEn.strides()[2], durations, frames,
               asr->data<std::uint16_t>());
    return {std::move(en), std::move(asr)};
}

}  // namespace aurelon
