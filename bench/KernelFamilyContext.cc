// Every benchmark program prints, in the context above its results, which kernel family its kernels
// used ("kernels: avx512"; VOXTIL_KERNELS narrows it, see platform/accelerate/Isa.h), so figures from
// machines or runs with different families are not mistaken for one another. Kept out of the *.cpp
// glob (each of those is a program of its own) and linked into every program as an object.
#include <benchmark/benchmark.h>

#include "platform/accelerate/Isa.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    using namespace platform::accelerate;
    benchmark::AddCustomContext("kernels", kernelFamilyName(kernelFamily()));
    benchmark::AddCustomContext("kernels_widest_here", kernelFamilyName(widestKernelFamily()));
    return true;
}();

}  // namespace
