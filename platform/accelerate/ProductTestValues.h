#pragma once

// Values and reference pieces the tests of the product kernels share.

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/PackedGemm.h"

namespace platform::accelerate::testvalues {

// `count` values uniform in [-1, 1], the same for the same seed.
inline std::vector<float> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> values(count);
    for (auto& v : values) v = uniform(random);
    return values;
}

inline float roundHalf(float v) {
    return halfBitsToFloat(floatToHalfBits(v));
}

// An epilogue's activation in double precision.
inline double activate(GemmEpilogue::Activation a, double v) {
    using Activation = GemmEpilogue::Activation;
    switch (a) {
        case Activation::none:
            return v;
        case Activation::relu:
            return v > 0 ? v : 0;
        case Activation::silu:
            return v / (1 + std::exp(-v));
        case Activation::sigmoid:
            return 1 / (1 + std::exp(-v));
        case Activation::tanh:
            return std::tanh(v);
    }
    return v;
}

}  // namespace platform::accelerate::testvalues
