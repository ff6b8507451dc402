#pragma once

#include <optional>
#include <string_view>

namespace platform::accelerate {

// The families of kernels, narrowest first: plain code, AVX2 with FMA and F16C, AVX-512 (F and DQ),
// AVX-512 with half-precision arithmetic (AVX512-FP16 and BW), and the tile unit for bfloat16
// products (AMX-BF16 with AVX-512 BW, VL, BF16 and VBMI2, its state granted by the system), which
// products use beside the AVX-512 kernels.
enum class KernelFamily { plain, avx2, avx512, avx512fp16, tileUnit };

// Whether this processor (and system) runs a family's kernels; plain code runs everywhere.
bool processorRuns(KernelFamily family);
// The widest family the processor runs.
KernelFamily widestKernelFamily();
// The widest family kernels may use: the processor's widest, or, when the environment variable
// "VOXTIL_KERNELS" names a family (kernelFamilyName), none wider than that one, so that a machine
// with more features can run the kernels of machines with fewer. Read once, at the first kernel.
KernelFamily kernelFamily();
// Whether kernels use a family's instructions now: the processor runs it and kernelFamily() is no
// narrower.
bool kernelsUse(KernelFamily family);

// Whether the processor has the bfloat16 dot products of AVX-512 (AVX512_BF16, with BW and VL), which
// products of reduced precision use beside the AVX-512 kernels (not a family of its own: a product's
// caller decides whether its precision may be reduced).
bool processorHasBfloat16Products();
// Whether it has the 8-bit integer dot products of AVX-512 (AVX512_VNNI, with BW), likewise.
bool processorHasByteProducts();
// Whether it has the same products in their 256-bit VEX form (AVX-VNNI, with AVX2), which processors
// without AVX-512 may have: the 8-bit products of the AVX2 kernels.
bool processorHasVexByteProducts();

// "plain", "avx2", "avx512", "avx512fp16", "tileunit"; kernelFamilyNamed is the reverse (nothing for
// any other text).
const char* kernelFamilyName(KernelFamily family);
std::optional<KernelFamily> kernelFamilyNamed(std::string_view name);

// The widest vector instruction set the kernels use, from kernelFamily(): AVX-512, AVX2 with FMA and
// F16C, or neither.
enum class Isa { none, avx2, avx512 };
Isa vectorIsa();

}  // namespace platform::accelerate
