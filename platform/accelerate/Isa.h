#pragma once

namespace platform::accelerate {

// The widest vector instruction set the kernels may use on this processor: AVX-512 (F and DQ), AVX2
// with FMA and F16C, or neither. Asked of the processor once.
enum class Isa { none, avx2, avx512 };
Isa detectedIsa();

}  // namespace platform::accelerate
