#include "aurelon/shared/SplitMix64.h"

#include "platform/accelerate/Parallel.h"

namespace aurelon {

namespace {

// About what one value costs (a logarithm, a cosine, a square root) in the pool's units of work, so
// that fills of up to a thousand values stay on the calling thread.
constexpr std::int64_t kCostPerValue = 64;

}  // namespace

void SplitMix64::gaussiansAt(std::uint64_t from, std::uint64_t skipped, std::span<float> values) {
    // Unsigned arithmetic wraps like the steps do.
    std::uint64_t stepped = from + 2 * skipped * goldenGamma;
    for (float& value : values) {
        stepped += goldenGamma;
        const std::uint64_t first = mix(stepped);
        stepped += goldenGamma;
        value = gaussian(first, mix(stepped));
    }
}

void SplitMix64::fillGaussians(std::span<float> values) {
    const std::uint64_t start = state;
    platform::accelerate::parallelFor(static_cast<std::int64_t>(values.size()), kCostPerValue,
                                      [start, values](std::int64_t begin, std::int64_t end) {
                                          gaussiansAt(start, static_cast<std::uint64_t>(begin),
                                                      values.subspan(static_cast<std::size_t>(begin),
                                                                     static_cast<std::size_t>(end - begin)));
                                      });
    state = start + 2 * static_cast<std::uint64_t>(values.size()) * goldenGamma;
}

}  // namespace aurelon
