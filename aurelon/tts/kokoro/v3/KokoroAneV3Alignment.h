#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// Expands per-token encoder features into per-frame ones: token k's column is repeated for each of
// its duration frames. Runs on the CPU in both Kokoro runtimes.
struct KokoroAneV3Alignment {
    KokoroAneV3Alignment() = delete;

    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // d: float16 [1, T, Cd]; tEn: float16 [1, Ct, T] (any strides); durations: T non-negative frame
    // counts summing to F. Returns (en, asr): float16 [1, Cd, F] with en[0, c, f] = d[0, k(f), c] and
    // float16 [1, Ct, F] with asr[0, c, f] = tEn[0, c, k(f)], where k(f) is the token covering frame
    // f, both made by KokoroAneArrays in the current allocation mode. Anything else throws
    // KokoroAneV3Error::invalidInput("Alignment expects fp16 d and t_en matching the durations").
    static std::pair<Array, Array> expand(const platform::coreml::MLMultiArray& d,
                                          const platform::coreml::MLMultiArray& tEn,
                                          std::span<const std::int32_t> durations);
};

}  // namespace aurelon
